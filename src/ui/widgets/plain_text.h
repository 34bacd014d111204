#pragma once

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

// Text that comes from outside the program (a cartridge's header, a catalog,
// a file name, the learned catalog, a programmer) is shown as it is: never
// taken as markup, and with its control characters (and the characters that
// reorder text) shown as a visible mark. These are the one way such text
// reaches the views.

// The mark that stands for a character that cannot be shown.
extern const QChar UNSHOWABLE_MARK;

// The text with every control character replaced by the mark; line breaks
// stay when `keep_line_breaks`.
QString showableText(const QString& text, bool keep_line_breaks = false);
// The label takes its text as plain text.
void setPlainLabelText(QLabel* label, const QString& text, bool keep_line_breaks = false);
// A tooltip that shows the text literally (a tooltip takes anything that
// looks like markup as markup).
QString plainToolTip(const QString& text);
void setPlainToolTip(QWidget* widget, const QString& text);
// The box shows its text and informative text as plain text.
void makePlainTextBox(QMessageBox& box);
