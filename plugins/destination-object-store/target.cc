/*
 * Turns a destination path and the connection's settings into a bucket, a key and the texts built
 * from them. A store prefix is tried first and the default bucket only when none matches; both
 * ways then meet in the same checks on bucket and key. Failures come back as messages that quote
 * the path as the user wrote it.
 */
#include "plugins/destination-object-store/target.h"

#include "qel-protocol/plugin/interfaces.h"

namespace qel_destination_object_store {

namespace {

/// The non-empty segments of `key` joined by "/", or an error for a "."
/// or ".." segment.
result::Result<std::string> object_path(const std::string& remote_path, const std::string& key) {
  std::string path;
  std::size_t start = 0;
  // `<=` lets a key that is empty or ends in "/" yield one last empty segment, which is dropped
  // below. For "daily//out/" the segments are "daily", "", "out" and "", giving "daily/out".
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment(key.data() + start, end - start);
    if (segment == "." || segment == "..")
      return result::fail("`{}` has a `{}` segment in its object key; write the key without `.` and `..`",
                          remote_path, segment);
    if (!segment.empty()) {
      if (!path.empty()) path += '/';
      path += segment;
    }
    start = end + 1;
  }
  if (path.empty()) return result::fail("`{}` names no object: the key after the bucket is empty", remote_path);
  return path;
}

}  // namespace

result::Result<Target> resolve_target(Backend backend, const std::optional<std::string>& remote_path,
                                      const qel_protocol::Json& connection) {
  const auto& info = backend_info(backend);
  const auto default_bucket = qel_protocol::plugin::conn_str(connection, info.bucket_key);
  if (!remote_path) return result::fail("this destination needs `output.destination.path`");
  const std::string& path = *remote_path;

  Target target;
  std::string_view written_scheme = info.scheme;
  bool prefixed = false;
  for (std::string_view prefix : info.prefixes) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return result::fail("`{}` has no object key after the bucket", path);
    target.bucket = rest.substr(0, slash);
    target.key = rest.substr(slash + 1);
    prefixed = true;
    break;
  }
  if (!prefixed) {
    // Refused wherever "://" stands, so that another store's URL doesn't become a key in the
    // default bucket.
    if (path.find("://") != std::string::npos) return result::fail("`{}` isn't a {}:// path", path, written_scheme);
    if (!default_bucket)
      return result::fail("`{}` has no {}:// prefix and the profile has no `{}`", path, info.scheme, info.bucket_key);
    target.bucket = *default_bucket;
    // For a path of slashes alone the search gives npos; `std::min` turns that into the path's
    // size, since `substr` throws beyond it. The key is then empty and `object_path` refuses it.
    target.key = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  }
  if (target.bucket.empty()) return result::fail("`{}` names no bucket", path);
  auto object = object_path(path, target.key);
  if (!object) return tl::unexpected(object.error());
  target.object_path = std::move(*object);
  // Built from the key as given, so empty segments stay visible here though `object_path` drops
  // them.
  target.location = std::string(info.scheme) + "://" + target.bucket + "/" + target.key;
  return target;
}

}  // namespace qel_destination_object_store
