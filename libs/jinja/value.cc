/*
 * Stores, prints, converts and compares template values, and gives host objects their default
 * behaviour. Text, lists and maps go into shared payloads whose small blocks are recycled per
 * thread. Printing starts at display(), which hands lists and maps to repr(); repr() recurses
 * through the items and goes back to display() for none, booleans and integers. Both == and
 * compare() ask compare_numbers() first, and total_order() adds a ranking where compare() has no
 * answer. Map lookups rest on the same ==, so 1 and 1.0 are one key.
 */
#include "jinja/value.h"

#include <charconv>
#include <cmath>

#include "jinja/limits.h"

namespace jinja {

namespace {

// Strings, lists and maps are mostly short-lived (a filter's result lives
// until it is printed), so each thread keeps the blocks of freed payloads
// for the next ones instead of handing them back to malloc every time.
constexpr std::size_t kBlockSize = 64;
// A cap per thread: at 64 bytes a block, a thread holds back at most 16 KiB.
constexpr std::uint32_t kBlocksKept = 256;

// The link is written into the freed block itself, so the list needs no memory of its own.
struct FreeBlock {
  FreeBlock* next;
};
// Trivially destructible, so it stays usable while the thread's other
// objects are destroyed; `closed` once the thread has given its blocks back.
struct FreeBlocks {
  FreeBlock* head;
  std::uint32_t count;
  bool registered;
  bool closed;
};
// Thread-local storage starts zeroed, so the list begins empty, unregistered and open without a
// constructor having to run.
thread_local FreeBlocks t_free_blocks;

struct FreeBlocksOwner {
  ~FreeBlocksOwner() {
    FreeBlocks& f = t_free_blocks;
    // Set before the list is emptied: payloads freed later, by other thread-local destructors,
    // then go straight to operator delete instead of onto a list that nobody empties again.
    f.closed = true;
    while (f.head) {
      FreeBlock* b = f.head;
      f.head = b->next;
      ::operator delete(b);
    }
    f.count = 0;
  }
};

// Needs no test of `closed`: the list is empty once the owner has run, so a late request simply
// falls through to operator new.
void* take_block() {
  FreeBlocks& f = t_free_blocks;
  if (FreeBlock* b = f.head) {
    f.head = b->next;
    --f.count;
    return b;
  }
  return ::operator new(kBlockSize);
}

// The block joins the list of the thread that frees it, which may not be the one that took it.
// That works because each block comes from operator new with the same size.
void give_block(void* p) {
  FreeBlocks& f = t_free_blocks;
  if (f.closed || f.count >= kBlocksKept) {
    ::operator delete(p);
    return;
  }
  // The first kept block constructs the owner, which is what schedules its destructor for the
  // thread's end. The flag spares later calls that step.
  if (!f.registered) {
    // Frees the kept blocks when the thread ends.
    static thread_local FreeBlocksOwner owner;
    (void)owner;
    f.registered = true;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = f.head;
  f.head = b;
  ++f.count;
}

// Has no state of its own, since the blocks belong to the thread. allocate_shared rebinds it to
// its own node type, reference counts and payload together, so the sizes tested below are those of
// the whole node.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  // Needed for the rebinding: the library converts the allocator of T into one for its node type.
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= kBlockSize) return static_cast<T*>(take_block());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // The size test must stay the same as in allocate(): a larger or smaller piece of memory on the
  // list would later be handed out as a 64-byte block.
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) <= kBlockSize) give_block(p);
    else ::operator delete(p);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const { return true; }
};

// Call it with an rvalue only; for an lvalue T would be deduced as a reference type. Counts and
// payload share one allocation, but the characters of a long string or the items of a list still
// have their own.
template <class T>
std::shared_ptr<T> make_payload(T&& payload) {
  return std::const_pointer_cast<T>(std::allocate_shared<const T>(BlockAllocator<T>(), std::move(payload)));
}

}  // namespace

// The zero in `i_` is the cleared safe mark; safe_string() sets it to 1 afterwards.
Value::Value(std::string&& s) : kind_(Kind::String), i_(0), heap_(make_payload(std::move(s))) {}
Value::Value(ValueList list) : kind_(Kind::List), i_(0), heap_(make_payload(std::move(list))) {}
Value::Value(ValueMap map) : kind_(Kind::Map), i_(0), heap_(make_payload(std::move(map))) {}
// A null pointer becomes none, so object() on a value of kind Object is not null. `object` is
// tested before it is moved from because `kind_` is declared before `heap_`; members are
// initialised in that order.
Value::Value(std::shared_ptr<Object> object) : kind_(object ? Kind::Object : Kind::None), i_(0), heap_(std::move(object)) {}

// The kind stays Undefined; only the payload tells this value from a plain undefined one.
Value Value::undefined_named(std::string what) {
  Value v;
  v.heap_ = make_payload(std::move(what));
  return v;
}

Error Value::undefined_error() const {
  const std::string* what = undefined_what();
  return Error(ErrorKind::UndefinedError, what ? *what + " is undefined" : std::string());
}

Value Value::from_error(Error error) {
  Value v;
  v.kind_ = Kind::Invalid;
  v.heap_ = std::make_shared<Error>(std::move(error));
  return v;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 gives 9007199254740992.0.
std::optional<double> Value::to_f64() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Float: return as_float();
    default: return std::nullopt;
  }
}

// UInt has no case because the constructors use that kind only above the signed range, where no
// value would fit.
std::optional<std::int64_t> Value::to_i64() const {
  switch (kind()) {
    case Kind::Int: return as_int();
    case Kind::Float: {
      double f = as_float();
      // The bounds are -2^63, which fits, and 2^63, which doesn't, hence >= and <. NaN fails the
      // first test and infinities the range, so the cast is always defined. 2.0 gives 2, 2.5 gives
      // nullopt.
      if (std::trunc(f) == f && f >= -9.2233720368547758e18 && f < 9.2233720368547758e18)
        return static_cast<std::int64_t>(f);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// 128 bits hold both 64-bit ranges, so signed and unsigned integers can be compared without
// wrapping. Doubles give nullopt even when integral.
std::optional<__int128> Value::to_i128() const {
  switch (kind()) {
    case Kind::Int: return as_int();
    case Kind::UInt: return as_uint();
    default: return std::nullopt;
  }
}

namespace {

// The shortest decimal digits that read back as `f` (finite, not negative)
// and the power of ten of the first one: 1e23 is {"1", 23}, 0.15 {"15", -1}.
std::pair<std::string, int> shortest_digits(double f) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus is stepped over: "1e+23" is read from
  // "23", "1.5e-01" from "-01".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  return {std::move(digits), exponent};
}

// Non-finite values print alike in both forms; true when `f` was one.
bool format_special(double f, std::string& out) {
  if (std::isnan(f)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void format_float(double f, std::string& out) {
  // Must come first: to_chars writes these values without an exponent, and shortest_digits()
  // relies on finding the 'e'.
  if (format_special(f, out)) return;
  // The shortest digits, written out without an exponent: 1e23 prints as
  // 100000000000000000000000.0, not the 99999999999999991611392.0 of its
  // exact binary value.
  if (std::signbit(f)) out += '-';
  // The sign is already written, taken from the sign bit, so negative zero prints as -0.0.
  auto [digits, exponent] = shortest_digits(std::fabs(f));
  const int point = exponent + 1;  // the decimal point goes after this many digits
  const int n = static_cast<int>(digits.size());
  // 0.0015 has digits "15" and exponent -3, so point is -2: "0.", two zeros, then "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1500 has digits "15" and point 4, so two zeros are added: 1500.0. Zero has the digit "0" and
    // point 1 and gives 0.0.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    // 12.5 has digits "125" and point 2: "12", the point, "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

void format_float_repr(double f, std::string& out) {
  const double a = std::fabs(f);
  // Zero needs its own test, as it lies below 1e-4 and would otherwise print as 0e0.
  if (std::isnan(f) || std::isinf(f) || a == 0.0 || (a >= 1e-4 && a < 1e16)) {
    format_float(f, out);
    return;
  }
  // Very large and very small numbers inside lists and maps: 1e23, 1.5e-7.
  if (std::signbit(f)) out += '-';
  auto [digits, exponent] = shortest_digits(a);
  out += digits[0];
  // A single digit gets no point: 1e23, but 1.5e-7.
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
}

namespace {

// Digits are few: appending them one by one beats a call to memmove.
void append_short(const char* b, const char* e, std::string& out) {
  for (; b != e; ++b) out.push_back(*b);
}

void display_int(std::int64_t i, std::string& out) {
  // The longest result, -9223372036854775808, takes 20 characters, so to_chars can't run out of
  // room and its error code isn't looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  append_short(buf, res.ptr, out);
}

void display_uint(std::uint64_t u, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, u);
  append_short(buf, res.ptr, out);
}

// Works byte by byte and passes bytes from 0x80 up through unchanged, so UTF-8 text stays
// readable.
void repr_string(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

// Appends to `out`. Strings go in bare here, while the same string inside a list is quoted by
// repr().
Expected<void> Value::display(std::string& out) const {
  switch (kind()) {
    case Kind::Undefined: return tl::unexpected(undefined_error());
    case Kind::Invalid: return tl::unexpected(*error());
    case Kind::None: out += "none"; break;
    case Kind::Bool: out += as_bool() ? "true" : "false"; break;
    case Kind::Int: display_int(as_int(), out); break;
    case Kind::UInt: display_uint(as_uint(), out); break;
    case Kind::Float: format_float(as_float(), out); break;
    case Kind::String: out += *string(); break;
    case Kind::Object: return object()->render(out);
    case Kind::List:
    case Kind::Map:
      // repr() can't report failure, so the size is tested afterwards. The limit applies to all of
      // `out`, including text that was there before this value.
      repr(out);
      if (out.size() > kMaxStringBytes) return tl::unexpected(string_too_long());
      break;
  }
  return {};
}

Expected<std::string> Value::to_display() const {
  std::string out;
  if (auto ok = display(out); !ok) return tl::unexpected(ok.error());
  return out;
}

// Unlike display(), this has no way to fail: undefined and error values inside a list are written
// as words instead of stopping the print.
void Value::repr(std::string& out) const {
  switch (kind()) {
    case Kind::Undefined: out += "undefined"; break;
    case Kind::Invalid: out += "<invalid value: " + error()->message() + ">"; break;
    case Kind::String: repr_string(*string(), out); break;
    case Kind::Float: format_float_repr(as_float(), out); break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : *list()) {
        if (!first) out += ", ";
        first = false;
        item.repr(out);
        if (out.size() > kMaxStringBytes) return;  // cut short: display() then fails
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : *map()) {
        if (!first) out += ", ";
        first = false;
        k.repr(out);
        out += ": ";
        v.repr(out);
        // As for lists, each enclosing level makes the same test after its item and returns too,
        // so a deep nest unwinds at once, without closing brackets.
        if (out.size() > kMaxStringBytes) return;
      }
      out += '}';
      break;
    }
    case Kind::Object: {
      // Rendered into a separate string so that a render that fails midway leaves no partial text
      // in `out`.
      std::string text;
      if (object()->render(text)) out += text;
      break;
    }
    // Only none, booleans and integers get here. display() writes these itself, so the two
    // functions don't call each other in circles.
    default: (void)display(out);
  }
}

std::string Value::to_repr() const {
  std::string out;
  repr(out);
  return out;
}

std::string_view Value::type_name() const {
  switch (kind()) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::List: return "sequence";
    case Kind::Map: return "map";
    case Kind::Object: {
      switch (object()->shape()) {
        case Object::Shape::Map: return "map";
        case Object::Shape::Seq: return "sequence";
        case Object::Shape::Plain: return "object";
      }
      return "object";
    }
    case Kind::Invalid: return "invalid value";
  }
  return "value";
}

bool Value::is_true() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None:
    case Kind::Invalid: return false;
    case Kind::Bool: return as_bool();
    case Kind::Int: return as_int() != 0;
    case Kind::UInt: return as_uint() != 0;
    // NaN differs from 0.0 and so counts as true; both zeros are false.
    case Kind::Float: return as_float() != 0.0;
    case Kind::String: return !string()->empty();
    case Kind::List: return !list()->empty();
    case Kind::Map: return !map()->empty();
    case Kind::Object: return object()->is_true();
  }
  return false;
}

std::optional<std::size_t> Value::length() const {
  switch (kind()) {
    case Kind::String: {
      std::size_t n = 0;
      // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted: "é" is two bytes
      // but has length 1.
      for (char c : *string())
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
      return n;
    }
    case Kind::List: return list()->size();
    case Kind::Map: return map()->size();
    case Kind::Object: return object()->length();
    default: return std::nullopt;
  }
}

namespace {

// Numbers compare by value across kinds; booleans count as numbers, as they do in the engine.
std::optional<std::strong_ordering> compare_numbers(const Value& a, const Value& b) {
  // Nullopt means either that one side isn't a number or, further down, that a NaN is involved;
  // callers then go on to their own rules.
  auto numeric = [](const Value& v) { return v.is_number() || v.kind() == Value::Kind::Bool; };
  if (!numeric(a) || !numeric(b)) return std::nullopt;
  auto as_num = [](const Value& v) -> std::optional<Value> {
    if (v.kind() == Value::Kind::Bool) return Value(static_cast<std::int64_t>(v.as_bool()));
    if (v.is_number()) return v;
    return std::nullopt;
  };
  auto x = as_num(a), y = as_num(b);
  if (!x || !y) return std::nullopt;
  // Integers are compared exactly. As doubles, 9007199254740993 and 9007199254740992 would come
  // out equal.
  if (x->is_integer() && y->is_integer()) {
    auto i = *x->to_i128(), j = *y->to_i128();
    return i <=> j;
  }
  // With a double on either side, both are compared as doubles, so a large integer may be rounded
  // first.
  double f = *x->to_f64(), g = *y->to_f64();
  if (f < g) return std::strong_ordering::less;
  if (f > g) return std::strong_ordering::greater;
  if (f == g) return std::strong_ordering::equal;
  return std::nullopt;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (auto c = compare_numbers(a, b)) return *c == std::strong_ordering::equal;
  if (a.kind() != b.kind()) {
    // Host sequences compare equal to lists holding the same items.
    return false;
  }
  switch (a.kind()) {
    // Two undefined values are equal even if they remember different names.
    case Value::Kind::Undefined:
    case Value::Kind::None: return true;
    // Only the text counts: a string marked safe equals the same string unmarked.
    case Value::Kind::String: return *a.string() == *b.string();
    case Value::Kind::List: return *a.list() == *b.list();
    case Value::Kind::Map: {
      // With equal sizes and distinct keys, looking up one side's keys in the other is enough.
      // Insertion order plays no part.
      if (a.map()->size() != b.map()->size()) return false;
      for (const auto& [k, v] : *a.map()) {
        const Value* other = b.map()->find(k);
        if (!other || !(*other == v)) return false;
      }
      return true;
    }
    // Objects are equal only when they are the same object; their contents aren't compared.
    case Value::Kind::Object: return a.object() == b.object();
    // Error values end here, and so do two NaNs, so neither equals even itself.
    default: return false;
  }
}

std::optional<std::strong_ordering> compare(const Value& a, const Value& b) {
  if (auto c = compare_numbers(a, b)) return c;
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case Value::Kind::String: return *a.string() <=> *b.string();
    case Value::Kind::List: {
      const auto& x = *a.list();
      const auto& y = *b.list();
      // The first unequal pair decides, and a pair without an order makes the lists unordered. [1,
      // "a"] against [2, 3] is less, since the second items aren't reached; against [1, 2] it has
      // no order.
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        auto c = compare(x[i], y[i]);
        if (!c) return std::nullopt;
        if (*c != std::strong_ordering::equal) return c;
      }
      // When one list is the start of the other, the shorter comes first: [1] before [1, 0].
      return x.size() <=> y.size();
    }
    case Value::Kind::None:
    case Value::Kind::Undefined: return std::strong_ordering::equal;
    default: return std::nullopt;
  }
}

std::strong_ordering total_order(const Value& a, const Value& b) {
  if (auto c = compare(a, b)) return *c;
  // Used only where compare() gives nullopt. Booleans share a rank with the numbers because
  // compare() orders them by value together.
  auto rank = [](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Undefined: return 0;
      case Value::Kind::None: return 1;
      case Value::Kind::Bool:
      case Value::Kind::Int:
      case Value::Kind::UInt:
      case Value::Kind::Float: return 2;
      case Value::Kind::String: return 3;
      case Value::Kind::List: return 4;
      case Value::Kind::Map: return 5;
      default: return 6;
    }
  };
  if (auto c = rank(a) <=> rank(b); c != std::strong_ordering::equal) return c;
  // compare() orders two numbers unless one is NaN, so at least one is NaN here. False sorts
  // before true: 1.0 against NaN gives less, two NaNs give equal.
  if (a.is_number() && b.is_number()) {
    // NaN: order it after every other number so sorting stays well defined.
    bool na = std::isnan(*a.to_f64()), nb = std::isnan(*b.to_f64());
    return na <=> nb;
  }
  // Same rank but no order, such as two maps or lists with unlike items: their printed text
  // decides. Both texts are built anew for each comparison.
  return a.to_repr() <=> b.to_repr();
}

// A string key can equal only a string, so the text search gives the same answer without a full
// comparison of values. The pointer returned points into the entries; adding an entry may leave it
// dangling.
const Value* ValueMap::find(const Value& key) const {
  if (const std::string* s = key.string()) return find(std::string_view(*s));
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const Value* ValueMap::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (const std::string* s = e.first.string(); s && *s == key) return &e.second;
  return nullptr;
}

// Searches all entries before adding one, so filling a map this way costs quadratic time; append()
// avoids that. A key that is == to a present one replaces only the value: setting 1.0 after 1
// keeps the key 1.
void ValueMap::set(Value key, Value value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// If a name occurs twice, the first one counts.
const Value* Args::find_keyword(std::string_view name) const {
  for (const auto& [k, v] : keyword)
    if (k == name) return &v;
  return nullptr;
}

// Lets an object that overrides only get_item() answer `obj.name` as well.
std::optional<Value> Object::get_attr(std::string_view name) const { return get_item(Value(name)); }

std::optional<Value> Object::get_item(const Value&) const { return std::nullopt; }

Expected<Value> Object::call_method(State&, std::string_view name, const Args&) const {
  return fail(ErrorKind::UnknownMethod, "object has no method named " + std::string(name));
}

Expected<Value> Object::call(State&, const Args&) const {
  return fail(ErrorKind::InvalidOperation, "object is not callable");
}

std::optional<ValueList> Object::iterate() const { return std::nullopt; }

std::optional<std::size_t> Object::length() const {
  // Builds the whole item list just to count it, and is_true() comes through here too; an object
  // with many items gains from overriding this.
  if (auto items = iterate()) return items->size();
  return std::nullopt;
}

bool Object::is_true() const {
  auto n = length();
  return !n || *n != 0;
}

// iterate() runs before the shape is looked at, so even a Plain object is asked for its items. A
// Seq that can't be enumerated prints as [].
Expected<void> Object::render(std::string& out) const {
  auto items = iterate();
  switch (shape()) {
    case Shape::Seq:
      Value(items ? *items : ValueList{}).repr(out);
      return {};
    case Shape::Map: {
      ValueMap map;
      if (items) {
        for (auto& key : *items) {
          auto v = get_item(key);
          // A key whose item isn't found gets an undefined value and prints as "undefined".
          map.set(key, v ? *v : Value());
        }
      }
      Value(std::move(map)).repr(out);
      return {};
    }
    case Shape::Plain: out += "<object>"; return {};
  }
  return {};
}

}  // namespace jinja

