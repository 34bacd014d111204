#include "ui/widgets/plain_text.h"

#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>

const QChar UNSHOWABLE_MARK(0xFFFD);

namespace {

bool unshowable(QChar c, bool keep_line_breaks) {
    if (keep_line_breaks && c == QLatin1Char('\n'))
        return false;
    if (c.category() == QChar::Other_Control)
        return true;
    // Embeddings, overrides and isolates, which would reorder what follows;
    // and the line and paragraph separators.
    const ushort u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 ||
           u == 0x2029;
}

} // namespace

QString showableText(const QString& text, bool keep_line_breaks) {
    QString shown = text;
    for (QChar& c : shown)
        if (unshowable(c, keep_line_breaks))
            c = UNSHOWABLE_MARK;
    return shown;
}

void setPlainLabelText(QLabel* label, const QString& text, bool keep_line_breaks) {
    label->setTextFormat(Qt::PlainText);
    label->setText(showableText(text, keep_line_breaks));
}

QString plainToolTip(const QString& text) {
    const QString shown = showableText(text, true);
    if (!Qt::mightBeRichText(shown))
        return shown;
    // Escaped, so that the markup shows as the characters it is made of.
    return QStringLiteral("<p style='white-space:pre-wrap'>") +
           shown.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

void setPlainToolTip(QWidget* widget, const QString& text) {
    const QString tip = plainToolTip(text);
    if (tip != widget->toolTip())
        widget->setToolTip(tip);
}

void makePlainTextBox(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    box.setText(showableText(box.text(), true));
    box.setInformativeText(showableText(box.informativeText(), true));
    // The informative text is a label of the box's own, which would still
    // take markup as markup.
    for (QLabel* label : box.findChildren<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
}
