#pragma once

// Process-wide log written to "log.txt" in the working directory. Entries at
// levels above LOG_DEBUG reach the file; lower ones only move the indentation.
// Used from the GUI thread only.
enum log_level {
    LOG_TRACE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
};

void log_init();
void log_deinit();
void log(log_level level, const char* text);
void log(const char* text);
void log_start(log_level level, const char* text);
void log_start(const char* text);
void log_cont(const char* text);
void log_end(const char* text);
void log_end();
