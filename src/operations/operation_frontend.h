#pragma once

#include "cartridges/operation_rules.h"

#include <string>

class task_controller;

// What an operation asks of the user and tells the user, and how it reaches
// them: each front end (the terminal, the window) implements
// operation_frontend. The texts are the ones the user sees, exactly.

// The buttons of a question; the first of each pair is the answer "yes".
enum question_buttons {
    BUTTONS_YES_CANCEL,
    BUTTONS_YES_NO,
    BUTTONS_OK_CANCEL,
};

// Which question it is, for a front end that answers some on its own.
enum question_kind {
    // A flash would break the game of the slot before (Yes: go on, Cancel: stop).
    QUESTION_SPANNING_FLASH,
    // A game spans slots (Yes: the whole cartridge instead, No: the slot alone).
    QUESTION_SPANNING_WHOLE_CARTRIDGE,
    // The file is larger than the slot (Ok: write the whole cartridge instead).
    QUESTION_LARGER_THAN_SLOT,
    // The file is smaller than the slot (Ok: go on).
    QUESTION_SMALLER_THAN_SLOT,
};

struct operation_question {
    question_kind kind = QUESTION_SPANNING_FLASH;
    std::string title;
    std::string text;
    // Further words beside the text (a dialog's informative text); may be empty.
    std::string informative;
    question_buttons buttons = BUTTONS_YES_CANCEL;
    // Whether the button a plain Enter presses is the "yes" one.
    bool default_yes = true;
};

enum notice_kind {
    // The operation is refused (cartridge type, slot, file): nothing was touched.
    NOTICE_REFUSED,
    // A write was stopped part way: "Operation aborted: ...".
    NOTICE_ABORTED,
    // A comparison's verdict: "Cartridge and file match." or the difference.
    NOTICE_VERDICT,
};

struct operation_notice {
    notice_kind kind = NOTICE_REFUSED;
    // Empty: a box of text alone; else a titled information box on the window.
    std::string title;
    std::string text;
};

// The file an operation needs, when the request names none.
struct file_choice {
    cartridge_operation operation = OPERATION_BACKUP_GAME;
    // A file to write (a backup) rather than one to read.
    bool for_writing = false;
};

// A front end of the operations. run_operation() calls it on the thread it
// runs on; an implementation that shows its dialogs on another thread waits
// for them there. An exception it throws (a question that cannot be asked, an
// interruption) leaves run_operation() before anything is written.
class operation_frontend {
public:
    virtual ~operation_frontend() = default;

    // The operation begins: nothing has been asked or touched yet.
    virtual void started(cartridge_operation operation, int slot) = 0;
    // Answers a question: true for the "yes" button (Yes or Ok).
    virtual bool ask(const operation_question& question) = 0;
    // Tells the user something, and returns when it has been seen. The
    // outcome carries the same facts, for a front end that tells them its own way.
    virtual void tell(const operation_notice& notice) = 0;
    // The file chosen by the user (a UTF-8 path), or empty when none was.
    virtual std::string choose_file(const file_choice& choice) = 0;
    // The progress sink of the transfer; its cancellation stops the operation
    // at its next step.
    virtual task_controller& progress() = 0;
    // The label of the progress from now on (each phase has its own).
    virtual void set_progress_label(const std::string& label) = 0;
};
