#include "shell/sanitizer.h"

namespace bc::shell {

// Interim: everything is shown as text until the allow-list serialiser lands.
QString sanitizeHtml(const QString &html)
{
    return html.toHtmlEscaped();
}

} // namespace bc::shell
