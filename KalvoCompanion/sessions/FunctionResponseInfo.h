#pragma once

#include "LiveSessionVocabulary.h"
#include "OpenAI/Item.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace kalvo::live {

// One function call the model asks for. Immutable; shared by reference between the client, its
// event stream and the owner.
class FunctionResponseInfo {
public:
    enum class SearchKind { youtube, map, web };

    class Failure : public std::exception {
    public:
        enum class Kind { invalidFunctionName, failedToParseArguments, failedToParsePayload, failedToPrepareArguments };
        Failure(Kind kind, QString payload = {});
        const Kind kind;
        // The name received (invalidFunctionName) or the arguments text (failedToParseArguments).
        const QString payload;
        const char* what() const noexcept override { return m_what.c_str(); }

    private:
        std::string m_what;
    };

    struct SearchArguments {
        QString query;
        SearchKind kind = SearchKind::web;
    };
    struct TextContentArguments {
        QString topic;
        QString contentType;
        QString audience;
        QString length;
    };

    FunctionResponseInfo(QString callId, QString itemId, FunctionNames name, nlohmann::json arguments);

    // From the payload of a product "function_implicitly_called" message, keys already in
    // camelCase. Throws Failure (invalidFunctionName) or platform::DecodingError.
    static FunctionResponseInfo fromJson(const nlohmann::json& payload);
    // From a finished realtime function-call item; the arguments keep their keys as sent.
    // Throws Failure (invalidFunctionName, failedToParseArguments) or DecodingError for text
    // that is not JSON.
    explicit FunctionResponseInfo(const OpenAI::Item::FunctionCall& functionCall);

    const QString callId;
    const QString itemId;
    const FunctionNames name;
    // Always a JSON object; empty when the call has none.
    const nlohmann::json arguments;

    // The query and search kind of one of the three search functions; throws Failure
    // (failedToPrepareArguments).
    SearchArguments parseSearchArguments() const;
    // The four text-generation arguments; throws Failure (failedToPrepareArguments).
    TextContentArguments parseTextContentArguments() const;
};

// The backend search's type for a kind: "YOUTUBE", "MAP", "WEB".
const char* searchTypeString(FunctionResponseInfo::SearchKind kind);

} // namespace kalvo::live
