/*
 * Turns a typed question into a model call and writes both turns of the talk into the store. ask()
 * appends the user's turn, takes the whole message list as history, builds the system prompt from
 * the current state and awaits the reply. The conversation number read along with the question
 * decides afterwards whether the reply still belongs anywhere. sendAIMessage() is the same call
 * without waiting for its end.
 */
#include "evidence/assistantActions.h"

#include "core/error.h"
#include "media/settingsState.h"
#include "store/aiPanelState.h"
#include "store/selectors.h"
#include "store/services.h"
#include "store/slice.h"
#include "text/htmlText.h"

#include <QStringList>

namespace bc::evidence {

using store::AiPanelState;
using store::StoreState;

QString assistantSystemPrompt(const StoreState &s)
{
    QStringList lines{
        QStringLiteral("You are an expert orthopedic surgical assistant embedded in Bramblecrest, a surgical knowledge management platform."),
        QStringLiteral("You help surgeons with procedure questions, operative planning, implant decisions, and clinical guidance."),
        QStringLiteral("Be concise, evidence-based, and clinically precise. Use surgical terminology appropriately."),
    };
    const auto procedure = store::selectCurrentProcedure(s);
    if (procedure)
        lines << QStringLiteral("Current procedure: ") + procedure->name;
    if (const auto surgeon = store::selectActiveSurgeon(s))
        lines << QStringLiteral("Active surgeon: ") + surgeon->name;
    // The card's own lines describe the open card only; without a selected procedure there is none.
    if (procedure) {
        if (s.sharedContent) {
            // The overview is stored as HTML and goes into the prompt as plain text; markup
            // without any text gives an empty string and no line.
            const QString overview = text::htmlToPlainText(s.sharedContent->overview);
            if (!overview.isEmpty())
                lines << QStringLiteral("Procedure overview: ") + overview;
        }
        if (!s.steps->empty()) {
            QStringList steps;
            int n = 0;
            // Steps are numbered by their place in the list, so two steps read "1. Incision; 2.
            // Exposure".
            for (const auto &step : *s.steps)
                steps << QString::number(++n) + QStringLiteral(". ") + step->step_text;
            lines << QStringLiteral("Surgical steps: ") + steps.join(QStringLiteral("; "));
        }
        if (!s.implants->empty()) {
            QStringList implants;
            for (const auto &implant : *s.implants)
                implants << implant->implant_name + QLatin1Char(' ') + implant->size.value_or(QString());
            lines << QStringLiteral("Implants: ") + implants.join(QStringLiteral(", "));
        }
        if (s.override) {
            const QString setup = text::htmlToPlainText(s.override->setup);
            if (!setup.isEmpty())
                lines << QStringLiteral("Patient setup: ") + setup;
        }
    }
    lines.removeAll(QString());
    return lines.join(QLatin1Char('\n'));
}

// Trimming makes a key of blanks count as no key, which ask() takes as a reason to do nothing.
QString assistantApiKey(const StoreState &s) { return store::sliceOf<media::SettingsState>(s)->apiKey.trimmed(); }

AssistantActions::AssistantActions(store::StoreServices &s) : s_(s) {}

AssistantActions::~AssistantActions() = default;

void AssistantActions::sendAIMessage(const QString &text)
{
    // Runs on by itself; the reply lands through the store.
    QCoro::Task<void> asking = ask(text);
    Q_UNUSED(asking);
}

QCoro::Task<void> AssistantActions::ask(QString text)
{
    const auto before = s_.store.snapshot();
    const QString key = assistantApiKey(*before);
    if (key.isEmpty() || text.trimmed().isEmpty())
        co_return;

    quint64 conversation = 0;
    QList<AiMessage> history;
    // The question, the waiting flag, the conversation number and the history are handled in one
    // update, so they describe the same state. The messages are copied out, since the call
    // outlives this step. Earlier "Error: ..." replies are ordinary turns and are sent along too.
    s_.store.set([&](StoreState &st) {
        store::updateSlice<AiPanelState>(st, [&](AiPanelState &ai) {
            auto messages = *ai.aiMessages;
            messages.push_back(store::makeRec(AiMessage{QStringLiteral("user"), text}));
            ai.aiMessages = store::makeList(std::move(messages));
            ai.aiLoading = true;
            conversation = ai.aiConversation;
            for (const auto &m : *ai.aiMessages)
                history.push_back(*m);
        });
    });
    // The count belongs to one conversation. If two questions wait in conversation 4 and the first
    // one of conversation 5 is asked, the count restarts and becomes 1; the two old replies return
    // before the decrement below and cannot disturb it.
    if (pendingConversation_ != conversation) {
        pendingConversation_ = conversation;
        pending_ = 0;
    }
    ++pending_;

    // The prompt is built from a fresh snapshot before the wait, so opening another card meanwhile
    // does not change what this question was asked about.
    const auto now = s_.store.snapshot();
    ClaudeCallOptions options;
    options.apiKey = key;
    options.messages = std::move(history);
    options.system = assistantSystemPrompt(*now);
    options.maxTokens = 1024;

    // This object may be destroyed during the wait. The weak pointer expires with alive_, and it
    // must be tested before s_ or pending_ is used again.
    const std::weak_ptr<int> alive = alive_;
    QString answer;
    try {
        QCoro::Task<QString> calling = callClaude(std::move(options));
        answer = co_await calling;
    } catch (...) {
        answer = QStringLiteral("Error: ") + errorText(std::current_exception()).simplified();
    }
    if (alive.expired())
        co_return;
    if (store::sliceOf<AiPanelState>(s_.store.get())->aiConversation != conversation)
        co_return; // cleared or signed out meanwhile
    // With two questions waiting, the first reply lowers the count to 1 and keeps the flag up; the
    // second lowers it to 0 and clears it.
    const bool stillWaiting = --pending_ > 0;
    s_.store.set([&](StoreState &st) {
        store::updateSlice<AiPanelState>(st, [&](AiPanelState &ai) {
            // The list is read again here and not kept from before the wait, so turns added
            // meanwhile stay and replies stand in order of arrival.
            auto messages = *ai.aiMessages;
            messages.push_back(store::makeRec(AiMessage{QStringLiteral("assistant"), answer}));
            ai.aiMessages = store::makeList(std::move(messages));
            ai.aiLoading = stillWaiting;
        });
    });
}

} // namespace bc::evidence
