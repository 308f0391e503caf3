/*
 * Keeps an error and its causes in order, nearest first, and joins them into one line; wrap adds
 * at the near end and because at the far end.
 */
#include "plugins/destination-object-store/s3/aws_error.h"

namespace qel_destination_object_store::s3 {

AwsError AwsError::wrap(std::string outer) const {
  // Wrapping {"b", {"c"}} with "a" gives {"a", {"b", "c"}}.
  AwsError wrapped{std::move(outer), {text}};
  wrapped.causes.insert(wrapped.causes.end(), causes.begin(), causes.end());
  return wrapped;
}

AwsError AwsError::because(std::string cause) const {
  AwsError out = *this;
  out.causes.push_back(std::move(cause));
  return out;
}

std::string aws_error(const AwsError& error) {
  std::string gathered = error.text;
  for (const auto& cause : error.causes)
    if (gathered.find(cause) == std::string::npos) gathered += ": " + cause;
  return gathered;
}

}  // namespace qel_destination_object_store::s3
