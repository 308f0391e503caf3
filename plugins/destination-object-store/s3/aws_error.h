#pragma once
// An error of the AWS credential chain with its causes, and the one text
// it becomes.
//
//   AwsError e{"the profile `dev` can't assume its role", {"HTTP 403 Forbidden: AccessDenied: ..."}};
//   aws_error(e)   // "the profile `dev` can't assume its role: HTTP 403 Forbidden: AccessDenied: ..."

#include <string>
#include <vector>

namespace qel_destination_object_store::s3 {

struct AwsError {
  std::string text;
  std::vector<std::string> causes;  // nearest first

  /// This error as the cause of a new one with the text `outer`.
  AwsError wrap(std::string outer) const;
  /// This error with `cause` as its farthest cause.
  AwsError because(std::string cause) const;
};

/// The error's text, then each cause as ": {cause}" unless the text
/// gathered so far already contains it.
std::string aws_error(const AwsError& error);

}  // namespace qel_destination_object_store::s3
