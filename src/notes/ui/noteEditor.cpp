#include "notes/ui/noteEditor.h"

#include "widgets/themedStyle.h"

#include <QJsonArray>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextEdit>
#include <QVBoxLayout>

namespace bc::notes {

namespace {

// The plain text of a node and its children (hard breaks as line breaks).
QString nodeText(const QJsonObject &node)
{
    const QString type = node.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("text"))
        return node.value(QStringLiteral("text")).toString();
    if (type == QLatin1String("hardBreak"))
        return QString(QChar(0x2028));
    QString out;
    for (const QJsonValue &child : node.value(QStringLiteral("content")).toArray())
        out += nodeText(child.toObject());
    return out;
}

} // namespace

class NoteEditor::Private {
public:
    QTextEdit *text = nullptr;
};

NoteEditor::NoteEditor(store::Store &, media::SettingsMediaActions &, QWidget *parent) : QWidget(parent), d(std::make_unique<Private>())
{
    setObjectName(QStringLiteral("noteEditor"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    d->text = new QTextEdit(this);
    d->text->setAcceptRichText(false);
    d->text->setAccessibleName(QStringLiteral("Page content"));
    d->text->setMinimumHeight(240);
    widgets::setThemedStyle(d->text, QStringLiteral("QTextEdit { background: {--bg-white}; color: {--text-primary}; "
                                                    "border: 1px solid {--border}; border-radius: 8px; padding: 8px; font-size: 14px; }"));
    col->addWidget(d->text, 1);
    connect(d->text, &QTextEdit::textChanged, this, &NoteEditor::documentEdited);
}

NoteEditor::~NoteEditor() = default;

void NoteEditor::setDocument(const QJsonObject &doc)
{
    QStringList paragraphs;
    for (const QJsonValue &node : doc.value(QStringLiteral("content")).toArray())
        paragraphs << nodeText(node.toObject());
    const QSignalBlocker quiet(d->text);
    d->text->setPlainText(paragraphs.join(QLatin1Char('\n')));
}

QJsonObject NoteEditor::document() const
{
    QJsonArray content;
    for (QTextBlock b = d->text->document()->begin(); b.isValid(); b = b.next()) {
        QJsonObject paragraph{{QStringLiteral("type"), QStringLiteral("paragraph")}};
        const QString text = b.text();
        if (!text.isEmpty()) {
            QJsonArray inline_;
            const QStringList lines = text.split(QChar(0x2028));
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (i > 0)
                    inline_.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("hardBreak")}});
                if (!lines[i].isEmpty())
                    inline_.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), lines[i]}});
            }
            paragraph.insert(QStringLiteral("content"), inline_);
        }
        content.append(paragraph);
    }
    return {{QStringLiteral("type"), QStringLiteral("doc")}, {QStringLiteral("content"), content}};
}

void NoteEditor::setReadOnly(bool readOnly) { d->text->setReadOnly(readOnly); }

} // namespace bc::notes
