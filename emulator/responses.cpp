/*
 * Builds the HTTP answers that the request handlers return. Errors are assembled as a JSON object
 * and go through the same function as successful answers, so both are serialised alike. A caller
 * may give an error its own message; otherwise the text is looked up by identifier in a fixed
 * table, and the identifier itself stands in when the table has no entry.
 */
#include "responses.hpp"

#include <map>

#include "util.hpp"

namespace cr::emu {
namespace {

// English texts of the server's error identifiers.
const std::map<std::string, std::string>& server_texts() {
    // Built on the first call and shared by later ones; C++ guarantees that a local static is
    // initialised once even if several threads arrive together. The table is constant afterwards,
    // so lookups need no lock. The \n in a text separates what happened from what to do about it,
    // and reaches the client as part of the message.
    static const std::map<std::string, std::string> texts = {
        {"CRG0001E", "An internal server error occurred. Try again later."},
        {"CRG0002E", "You are not authorized to access the specified namespace."},
        {"CRG0003E",
         "Your request did not include an Ostrel Cloud bearer token.\nSet the Authorization header "
         "of your request to a valid Ostrel Cloud or IAM bearer token. Run 'ostrelcloud iam "
         "oauth-tokens' to get your token."},
        {"CRG0007E",
         "Your request did not include a target Account.\nSet the Account header of your request "
         "to your account ID. Run 'ostrelcloud cr info' to get the ID of the target account."},
        {"CRG0009E", "You are not authorized to access the specified account."},
        {"CRG0011E", "You were not authorized to complete this operation."},
        {"CRG0012E",
         "The Ostrel Cloud account you are logged in to is suspended. To re-activate your account, "
         "contact Ostrel Cloud support."},
        {"CRG0014E",
         "An error occurred when authenticating your request with Ostrel Cloud.\nClear your "
         "browser cookies, log in to Ostrel Cloud, and try your request again."},
        {"CRG0015E", "The requested API is currently disabled."},
        {"CRN0003E",
         "The requested namespace is already in use in this registry.\nChoose a different "
         "namespace."},
        {"CRN0007E",
         "The requested namespace is not valid.\nChoose a valid namespace value. Namespaces must "
         "be between 4 and 30 characters long, and contain lowercase letters, numbers, hyphens, "
         "and underscores only. Namespaces must start and end with a letter or number."},
        {"CRN0008E", "The requested namespace is blacklisted.\nChoose a different namespace value."},
        {"CRN0009E",
         "Your account has reached the maximum number of allowed namespaces.\nDelete one or more "
         "namespaces and retry."},
        {"CRI0001I",
         "No namespaces were found for the targeted account.\nAdd a namespace or target a "
         "different account.\nAlternatively, specify the option to include Ostrel-provided public "
         "images."},
        {"CRI0101E", "The supplied image name was invalid.\nCorrect the image name, and try again."},
        {"CRI0103E", "The image was not found.\nCorrect the image name or digest reference, and try again."},
        {"CRI0105E",
         "No vulnerability scan was found for your image.\nCorrect the image name or try again "
         "later."},
        {"CRT0010E",
         "The token description is too long. Token descriptions must be less than 200 characters "
         "long.\nTry again with a shorter token description."},
        {"CRT0102E", "The token was not found.\nCorrect the token ID, and try again."},
        {"CRQ0103E",
         "The requested 'Storage' quota exceeds the pricing plan limit.\nThe limit is 512 "
         "megabytes."},
        {"CRQ0104E",
         "The requested 'Traffic' quota exceeds the pricing plan limit.\nThe limit is 5120 "
         "megabytes."},
        {"CRQ0105E", "The requested quota document is not valid."},
        {"CRQ0106E", "The requested authorization options document is not valid."},
        {"CRQ0303E", "You cannot downgrade your pricing plan."},
        {"CRQ0304E", "You cannot upgrade to the Standard plan as an Ostrel Cloud Trial user."},
        {"CRQ0305E", "The requested plan document is not valid."},
        {"CRQ0306E", "The pricing plan name provided is not valid."},
        {"CRQ0308E", "You cannot disable IAM Authorization."},
    };
    return texts;
}

}  // namespace

// Sets only the status and the body; the content type stays at the default of HttpResponse.
HttpResponse json_response(int status, const Json& body) {
    HttpResponse r;
    r.status = status;
    r.body = body.dump();
    return r;
}

HttpResponse no_content() {
    HttpResponse r;
    r.status = 204;
    // There is no body whose type could be named, so the default content type is removed.
    r.content_type.clear();
    return r;
}

// The status is used twice, as the HTTP status and as "rc" in the body, so the two cannot
// disagree.
HttpResponse api_error(int status, const std::string& code, const std::string& message) {
    Json body;
    body["code"] = code;
    std::string text = message;
    // An empty message cannot be sent as such, since it selects the table text. For example,
    // CRG0002E without a message gives the sentence about the namespace, while CRG0404E, which is
    // not in the table, would give just "CRG0404E".
    if (text.empty()) {
        auto it = server_texts().find(code);
        text = it != server_texts().end() ? it->second : code;
    }
    body["message"] = text;
    body["rc"] = status;
    // Only server-side failures carry an ID: a 404 has none, a 500 gets a new random one for each
    // answer.
    if (status >= 500) {
        body["request-id"] = random_hex(16);
    }
    return json_response(status, body);
}

}  // namespace cr::emu
