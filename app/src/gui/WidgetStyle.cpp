// The shared widget look and the log line writer.
#include "WidgetStyle.h"

#include <QAbstractButton>

#include <cstdarg>
#include <cstdio>

void setButtonTitleFor(QAbstractButton* button, const QString& title, const QColor& color)
{
    button->setText(title);
    // Added to what the view's style sheet says of the button's frame and background.
    button->setStyleSheet(QStringLiteral("color: %1; text-align: center;").arg(color.name()));
}

void guiLog(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}
