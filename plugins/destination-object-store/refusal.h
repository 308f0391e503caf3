#pragma once
// The text of a store's refusal: "HTTP {status} {reason}", then the code
// and message of the XML error body S3, STS and Azure send
// (`<Error><Code>..</Code><Message>..</Message></Error>`, anywhere in the
// document), or else the first 300 characters of the body.
//
//   refusal(response)   // "HTTP 403 Forbidden: SignatureDoesNotMatch: The request signature ..."

#include <string>

#include "http/client.h"

namespace qel_destination_object_store {

std::string refusal(const http::Response& response);

}  // namespace qel_destination_object_store
