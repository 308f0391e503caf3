#pragma once
// The JSON messages of the plugin protocol: `Request` (host to plugin) and
// `Response` (plugin to host), with the records they carry. Both sides use
// these definitions, so what one side writes the other reads back unchanged.
//
//   Request r{Request::Execute{"select 1", 100}};
//   r.to_json();   // {"type":"execute","sql":"select 1","row_limit":100}
//   r.debug();     // Execute { sql: "select 1", row_limit: Some(100) }
//   auto back = Request::from_json(Json::parse(text));  // strict, by JSON type
//
// Writers put "type" first, then the fields in order, leaving out absent
// optional fields and the few lists that are omitted when empty. Readers
// take keys in any order, ignore unknown ones and refuse wrong JSON types.
// C++ keywords rename three fields: `default` is `default_value`,
// `template` is `template_value`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-protocol/json.h"
#include "qel-protocol/kind.h"
#include "qel-protocol/options.h"
#include "result/result.h"

namespace qel_protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 0;

/// Kind's JSON form: the singular word only (plural words are refused,
/// unlike `Kind::parse`).
Json kind_to_json(Kind kind);
result::Result<Kind> kind_from_json(const Json& value);

}  // namespace qel_protocol

namespace qel_protocol::msg {

/// One result set announced by a write request.
struct ResultSetMeta {
  std::string name;                   // the report's tab name for the query
  std::string query;                  // the query that produced it
  std::uint64_t result_index = 0;     // which result of that query, from 1
  std::optional<std::string> anchor;  // cell where its rows start
  std::optional<bool> header;         // absent: the format decides

  Json to_json() const;
  static result::Result<ResultSetMeta> from_json(const Json& value);
  std::string debug() const;
  friend bool operator==(const ResultSetMeta&, const ResultSetMeta&) = default;
};

/// One file of a deliver request.
struct DeliveryFile {
  std::string local_path;
  std::optional<std::string> remote_path;  // absent: the destination chooses

  Json to_json() const;
  static result::Result<DeliveryFile> from_json(const Json& value);
  std::string debug() const;
  friend bool operator==(const DeliveryFile&, const DeliveryFile&) = default;
};

/// One connection setting a source or destination declares.
struct ConnectionField {
  std::string name;
  std::string description;
  bool required = false;
  bool secret = false;                        // templates can't read it
  std::optional<Json> default_value;
  std::optional<std::string> same_as_source;  // a source plugin whose same-named value is offered
  // What the plugin accepts, so the host can refuse a bad value with its
  // place in profiles.yml before anything runs. Both are written only when
  // set, and a host that doesn't know them ignores them.
  std::vector<std::string> choices;  // when not empty, the allowed texts
  std::optional<double> min;         // when either is set, a whole number (a JSON
  std::optional<double> max;         // number or decimal text) within them, inclusive

  ConnectionField() = default;
  ConnectionField(std::string name, std::string description)
      : name(std::move(name)), description(std::move(description)) {}

  /// Why `value` breaks the declared choices or bounds ("`port` must be a
  /// whole number from 1 to 65535, not `0`"); none when it keeps them, when
  /// nothing is declared, or when it counts as absent (null or empty text)
  /// or holds template text, which has its value only once rendered.
  std::optional<std::string> problem(const Json& value) const;

  Json to_json() const;
  static result::Result<ConnectionField> from_json(const Json& value);
  std::string debug() const;
  friend bool operator==(const ConnectionField&, const ConnectionField&) = default;
};

struct Request {
  struct Hello {
    std::uint32_t min_version = 0;
    std::uint32_t max_version = 0;
    std::string core_version;
  };
  struct Describe {};
  struct Validate {
    Json options = Json::object();
  };
  struct Open {
    Json connection = Json::object();
    bool read_only = false;
  };
  struct Execute {
    std::string sql;
    std::optional<std::uint64_t> row_limit;
  };
  struct Check {
    std::string sql;
  };
  struct Write {
    std::string path;
    std::string format;
    Json options = Json::object();
    std::vector<ResultSetMeta> result_sets;
    std::optional<Json> template_value;
  };
  struct ResultSetEnd {};
  struct Finish {};
  struct Deliver {
    std::optional<std::string> local_path;
    std::optional<std::string> remote_path;
    std::vector<DeliveryFile> files;
    Json connection = Json::object();
    Json options = Json::object();
  };
  struct Load {
    std::string name;
  };
  struct Close {};

  using Variant = std::variant<Hello, Describe, Validate, Open, Execute, Check, Write, ResultSetEnd,
                               Finish, Deliver, Load, Close>;
  Variant value;

  /// Reads one message; the refusal text is the first problem met.
  static result::Result<Request> from_json(const Json& value);
  Json to_value() const;
  std::string to_json() const;  // compact
  std::string debug() const;
  std::string_view tag() const;  // "execute"

  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
};

struct Response {
  struct Hello {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    Kind kind;
    std::string name;
    std::string version;
    std::vector<std::string> capabilities;
  };
  struct VersionMismatch {
    std::uint32_t min_version = 0;
    std::uint32_t max_version = 0;
  };
  struct Describe {
    std::vector<ConnectionField> connection_fields;
    std::vector<options::OptionField> option_fields;
  };
  struct Validated {
    std::vector<std::string> errors;
  };
  struct Ok {};
  struct Result {
    std::vector<std::string> columns;
  };
  struct ResultEnd {
    std::uint64_t rows = 0;
  };
  struct NoResult {
    std::optional<std::uint64_t> rows_affected;
  };
  struct Written {
    std::vector<std::string> files;
    std::vector<std::string> warnings;
  };
  struct Delivered {
    std::string location;
  };
  struct Loaded {
    std::string relation;
    std::uint64_t rows = 0;
    std::optional<std::string> warning;
  };
  struct Error {
    std::string message;
  };

  using Variant = std::variant<Hello, VersionMismatch, Describe, Validated, Ok, Result, ResultEnd,
                               NoResult, Written, Delivered, Loaded, Error>;
  Variant value;

  static result::Result<Response> from_json(const Json& value);
  Json to_value() const;
  std::string to_json() const;
  std::string debug() const;
  std::string_view tag() const;

  template <class T>
  const T* get() const { return std::get_if<T>(&value); }
};

}  // namespace qel_protocol::msg
