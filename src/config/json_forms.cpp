#include "config/json_forms.hpp"

namespace vantorelle {

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4::bytes_type bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return Ipv4(bytes);
}

}  // namespace vantorelle

namespace vantorelle::json {

namespace {

const FeedVariant* feed_variant(std::string_view name) {
  for (const FeedVariant& v : kFeedVariants) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const FeedVariant& feed_variant(FeedSource::Kind kind) {
  for (const FeedVariant& v : kFeedVariants) {
    if (v.kind == kind) return v;
  }
  return kFeedVariants.back();
}

// The inner object of a variant that carries an id.
struct IdRef {
  std::string id;
};

std::string read_id(Reader& r, const FeedVariant& v) {
  static const auto records = [] {
    std::vector<Record<IdRef>> out;
    for (const FeedVariant& each : kFeedVariants) {
      Record<IdRef> record("variant FeedSource::" + std::string(each.name));
      if (!each.id_member.empty()) record.required(std::string(each.id_member), &IdRef::id);
      out.push_back(std::move(record));
    }
    return out;
  }();
  IdRef ref;
  records[static_cast<std::size_t>(&v - kFeedVariants.data())].decode(r, ref);
  return std::move(ref.id);
}

FeedSource feed_of(FeedSource::Kind kind, std::string id) {
  switch (kind) {
    case FeedSource::Kind::Source: return FeedSource::source(std::move(id));
    case FeedSource::Kind::DestinationProgramOut: return FeedSource::program_out(std::move(id));
    case FeedSource::Kind::None: break;
  }
  return FeedSource::none();
}

}  // namespace

void Decoder<UtcTime>::decode(Reader& r, UtcTime& value) {
  static constexpr std::string_view expected = "an RFC 3339 date-time";
  const std::string text = r.read_string(expected);
  const auto t = parse_rfc3339(text);
  if (!t) r.fail("invalid value: string " + quote_for_message(text) + ", expected " + std::string(expected));
  value = *t;
}

void Encoder<UtcTime>::encode(JsonWriter& w, const UtcTime& value) { w.string(format_utc(value)); }

void Decoder<Ipv4>::decode(Reader& r, Ipv4& value) {
  const auto addr = parse_ipv4(r.read_string("IPv4 address"));
  if (!addr) r.fail("invalid IPv4 address syntax");
  value = *addr;
}

void Encoder<Ipv4>::encode(JsonWriter& w, const Ipv4& value) { w.string(value.to_string()); }

void Decoder<FeedSource>::decode(Reader& r, FeedSource& value) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const FeedVariant& v : kFeedVariants) out.emplace_back(v.name);
    return out;
  }();
  switch (r.peek()) {
    case Token::String: {
      const std::string name = r.read_string();
      const FeedVariant* v = feed_variant(name);
      if (v == nullptr) r.fail(unknown_variant_message(name, names));
      if (!v->id_member.empty()) r.fail("invalid type: unit variant, expected struct variant");
      value = FeedSource::none();
      return;
    }
    case Token::Object: {
      r.begin_object("enum FeedSource");
      std::string name;
      if (!r.next_member(name)) r.fail("expected a map with a single key");
      const FeedVariant* v = feed_variant(name);
      if (v == nullptr) r.fail_at_member_name(unknown_variant_message(name, names));
      {
        auto scope = r.member(name);
        if (v->id_member.empty()) {
          if (r.peek() != Token::Null) r.fail_invalid_type("unit variant");
          r.read_null();
          value = FeedSource::none();
        } else {
          value = feed_of(v->kind, read_id(r, *v));
        }
      }
      if (r.next_member(name)) r.fail_at_member_name("expected a map with a single key");
      return;
    }
    default: r.fail_invalid_type("enum FeedSource");
  }
}

void Encoder<FeedSource>::encode(JsonWriter& w, const FeedSource& value) {
  const FeedVariant& v = feed_variant(value.kind());
  if (v.id_member.empty()) {
    w.string(v.name);
    return;
  }
  w.begin_object();
  w.key(v.name);
  w.begin_object();
  w.key(v.id_member);
  w.string(value.id());
  w.end_object();
  w.end_object();
}

}  // namespace vantorelle::json
