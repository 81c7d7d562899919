// Small helpers the three views share for the look the program gives its widgets.
#ifndef WIDGETSTYLE_H
#define WIDGETSTYLE_H

#include <QColor>
#include <QString>

class QAbstractButton;

// Gives the button the title text, drawn centred in the colour.
void setButtonTitleFor(QAbstractButton* button, const QString& title, const QColor& color);

// The colour of the overlay's cancel button and the information view's logout button.
inline QColor secondaryButtonColor() { return QColor(112, 142, 179); }

// One line on standard error, the program's log.
void guiLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
