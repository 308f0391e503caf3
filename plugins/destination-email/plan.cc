/*
 * Turns a delivery request into a Plan held in memory. The steps run in a fixed order and the
 * first failure ends them: sender, recipients, attachment name, size limit, file sizes, file
 * contents. A delivery that can't work is thus refused before its files are loaded. Subject and
 * body come last, because their defaults list the attachment names.
 */
#include "plugins/destination-email/plan.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "plugins/destination-email/recipients.h"
#include "qel-protocol/options.h"
#include "qel-protocol/util.h"

namespace destination_email::plan {
namespace {

using qel_protocol::Json;
namespace plugin = qel_protocol::plugin;

constexpr double kDefaultLimitMb = 20;

// The recipients of one field: the option when the report gives it (even
// when it names nobody), else the profile's default.
result::Result<std::vector<mailbox::Mailbox>> field(const plugin::Delivery& delivery, const char* name) {
  // Points into the delivery's own Json and copies nothing. Presence decides, not content: a blank
  // `to` option still hides the profile's default.
  const Json* value = nullptr;
  if (auto it = delivery.options.find(name); it != delivery.options.end()) value = &*it;
  else if (auto it = delivery.connection.find(name); it != delivery.connection.end()) value = &*it;
  if (!value || value->is_null()) return std::vector<mailbox::Mailbox>{};
  return recipients::addresses(*value, name);
}

std::string joined(const std::vector<Attachment>& attachments) {
  std::string out;
  for (const auto& a : attachments) {
    if (!out.empty()) out += ", ";
    out += a.name;
  }
  return out;
}

}  // namespace

result::Result<double> size_limit(const Json& connection) {
  const auto it = connection.find("max_attachment_mb");
  if (it == connection.end() || it->is_null()) return kDefaultLimitMb;
  // NaN and infinity would switch the limit off, and a negative limit
  // refuses everything: only a finite number of 0 or more is a limit.
  const auto limit = [&](double value, const std::string& shown) -> result::Result<double> {
    // NaN compares false with everything, so `value < 0` alone would let it through. Zero is
    // accepted and then lets only empty files pass.
    if (!std::isfinite(value) || value < 0)
      return result::fail("`max_attachment_mb` must be a number of 0 or more, got {}", shown);
    return value;
  };
  if (it->is_number()) return limit(it->get<double>(), qel_protocol::compact(*it));
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // Stays null when the text isn't tried as a decimal, which the check after strtod treats as a
    // failure.
    char* end = nullptr;
    // strtod sets errno on a range error but doesn't clear it, so an older ERANGE would look like
    // a new one.
    errno = 0;
    // A plain decimal (or inf/nan): no leading blank, no hexadecimal form.
    const bool decimal = !text.empty() && !std::isspace(static_cast<unsigned char>(text[0])) &&
                         text.find_first_of("xX") == std::string::npos;
    const double value = decimal ? std::strtod(text.c_str(), &end) : 0;
    // The whole text must be used up: `2.5MB` stops after 3 of 5 characters and fails. ERANGE
    // catches numbers such as `1e999`. Texts like `nan` do parse and are refused by limit()
    // instead.
    if (end == nullptr || end != text.c_str() + text.size() || errno == ERANGE)
      return result::fail("`max_attachment_mb` must be a number, got `{}`", text);
    return limit(value, "`" + text + "`");
  }
  return result::fail("`max_attachment_mb` must be a number, got {}", qel_protocol::compact(*it));
}

result::Result<void> check_size(std::uint64_t total_bytes, double limit_mb) {
  // A megabyte is 1048576 bytes here, so 22020096 bytes count as 21.0 MB.
  const double total_mb = static_cast<double>(total_bytes) / 1048576.0;
  if (total_mb > limit_mb) {
    return result::fail(
        "attachments total {:.1f} MB, over the {} MB limit (`max_attachment_mb`); nothing was sent — deliver the file "
        "somewhere else and send a link instead, or raise the limit if your mail server allows it",
        total_mb, qel_protocol::options::number(limit_mb));
  }
  return {};
}

result::Result<Plan> make_plan(const plugin::Delivery& delivery) {
  Plan plan;
  auto from = plugin::conn_required(delivery.connection, "from");
  if (!from) return tl::unexpected(from.error());
  auto sender = recipients::parse_mailbox(*from, "from");
  if (!sender) return tl::unexpected(sender.error());
  plan.from = std::move(*sender);

  // The pairs hold pointers to the plan's lists, so filling `*list` changes the plan although the
  // pairs are copies.
  for (auto [name, list] : {std::pair{"to", &plan.to}, std::pair{"cc", &plan.cc}, std::pair{"bcc", &plan.bcc}}) {
    auto read = field(delivery, name);
    if (!read) return tl::unexpected(read.error());
    *list = std::move(*read);
  }
  if (plan.recipient_count() == 0) {
    return result::fail("no recipients: give the destination `to:` (or `cc:`/`bcc:`), or a default `to` in the profile");
  }

  const auto attachment_name = recipients::option_str(delivery.options, "attachment_name");
  // Two files would otherwise get the same name.
  if (attachment_name && delivery.files.size() >= 2) {
    return result::fail("`attachment_name` needs a single file, but this output has {}", delivery.files.size());
  }
  auto limit = size_limit(delivery.connection);
  if (!limit) return tl::unexpected(limit.error());

  // Sizes first: nothing is read into memory when the total is too large.
  std::uint64_t total = 0;
  for (const auto& file : delivery.files) {
    // The `struct` keyword is needed because a function named `stat` hides the type.
    struct stat info {};
    if (::stat(file.local_path.c_str(), &info) != 0) {
      return result::fail("can't read {}: {}", file.local_path, std::strerror(errno));
    }
    total += static_cast<std::uint64_t>(info.st_size);
    // Adds an entry with empty bytes for each file, in file order. The reading loop below relies
    // on both lists having the same indexes.
    plan.attachments.push_back({attachment_name ? *attachment_name : qel_protocol::util::file_name(file.local_path), {}});
  }
  if (auto fits = check_size(total, *limit); !fits) return tl::unexpected(fits.error());
  for (std::size_t i = 0; i < delivery.files.size(); ++i) {
    auto bytes = qel_protocol::util::read_file(delivery.files[i].local_path);
    if (!bytes) return tl::unexpected(bytes.error());
    plan.attachments[i].bytes = std::move(*bytes);
  }

  // Uses the names the recipient sees, so an `attachment_name` also appears in the default subject
  // and body.
  const auto names = joined(plan.attachments);
  plan.subject = recipients::option_str(delivery.options, "subject").value_or("Report: " + names);
  plan.body = recipients::option_str(delivery.options, "body").value_or("Attached: " + names + "\n");
  return plan;
}

}  // namespace destination_email::plan
