// In the precompiled headers of the sanitized build only. The templates below are instantiated in
// nearly every translation unit of the tree: byte vectors, the JSON reader and writer, results,
// the CBOR encoder's sinks. Used once here, they are instantiated once, in the header, and their
// code is generated once, into the header's own object, instead of into every object that uses
// them, where the linker kept one copy of over a hundred. Nothing calls these functions.
#ifndef TW_CMAKE_PCH_INSTANCES_H_
#define TW_CMAKE_PCH_INSTANCES_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace tw_pch_instances {

// Compiles one list of operations for each buffer type that Use passes in, so every line here has
// to compile for both base::Bytes and base::SecureBytes. The statements don't form a procedure: a
// line counts for the overload it selects, and its place in the list means nothing.
template <typename Buffer>
inline void UseByteBuffer(Buffer& a, Buffer& b, const uint8_t* p, base::ByteSpan span, uint8_t c) {
  // Range insert is itself a template over the iterator type, so raw pointers, span iterators,
  // iterators and const iterators each need a line of their own. Dropping one would leave that
  // instantiation to the files that use it.
  a.insert(a.end(), p, p + 1);
  a.insert(a.end(), span.begin(), span.end());
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), b.cbegin(), b.cend());
  // The count is an int and the value a uint8_t, so the iterator-pair overload can't be deduced
  // and the fill overload is chosen.
  a.insert(a.begin(), 2, c);
  // A named byte selects push_back(const T&), the temporary on the next line push_back(T&&).
  a.push_back(c);
  a.push_back(uint8_t{1});
  a.emplace_back(c);
  a.reserve(1);
  a.resize(2);
  a.resize(3, c);
  a.assign(p, p + 1);
  a.assign(span.begin(), span.end());
  a.erase(a.begin(), a.end());
  a.erase(a.begin());
  a.clear();
  a.shrink_to_fit();
  a = b;
  a = std::move(b);
  a.swap(b);
  Buffer from_pointers(p, p + 1);
  Buffer from_span(span.begin(), span.end());
  Buffer copy(a);
  Buffer moved(std::move(copy));
  // Parentheses matter for a vector: Buffer{4} would be one byte of value 4, while Buffer(4) is
  // four zero bytes.
  Buffer sized(4);
  Buffer filled(4, c);
  (void)(a == b);
  (void)(a != b);
  (void)(a < b);
  (void)a.at(0);
  (void)a[0];
  (void)a.front();
  (void)a.back();
  (void)a.data();
  (void)a.size();
  (void)a.capacity();
  (void)a.empty();
  (void)a.begin();
  (void)a.end();
  (void)a.cbegin();
  (void)a.cend();
  (void)a.rbegin();
  (void)a.rend();
  (void)(a.begin() + 1);
  (void)(a.end() - a.begin());
  // Access through a const reference picks the const overloads, which are separate functions from
  // the ones used on a above.
  const Buffer& constant = a;
  (void)constant.begin();
  (void)constant.end();
  (void)constant.data();
  (void)constant[0];
  (void)base::ByteSpan(constant);
}

// Not a template, so the specializations named in its body are instantiated as soon as the header
// is compiled, whether or not Use mentions it.
inline void UseStrings(std::vector<std::string>& a, std::vector<std::string>& b, std::string& s,
                       std::string_view v, const char* c) {
  a.push_back(s);
  a.push_back(std::move(s));
  a.emplace_back(s);
  // emplace_back is instantiated per argument type. It can take a string_view because it
  // constructs the string directly; push_back(v) would not compile, as that string constructor is
  // explicit.
  a.emplace_back(v);
  a.emplace_back(c);
  a.insert(a.end(), b.begin(), b.end());
  a.reserve(1);
  a.erase(a.begin());
  a = b;
  a = std::move(b);
  std::vector<std::string> copy(a);
  std::vector<std::string> listed{s, s};
  std::vector<std::string> ranged(a.begin(), a.end());
  (void)(a == b);
  (void)v.compare(v);
  (void)v.substr(1, 2);
  (void)v.find(v);
  (void)v.find('.');
  (void)v.rfind('.');
  (void)v.starts_with(v);
  (void)v.ends_with(v);
  (void)(v == v);
  (void)(v == c);
  (void)(v != v);
  (void)(v < v);
  (void)(s == s);
  (void)(s == c);
  (void)(s == v);
  (void)(s != s);
  (void)(s < s);
  (void)(s + s);
  (void)(s + c);
  (void)(c + s);
  (void)std::string(v);
}

// Runs the same list over nlohmann::json and nlohmann::ordered_json. They are different basic_json
// specializations and share no member code, so each has to be instantiated, and each line must be
// valid for both.
template <typename Json>
inline void UseJson(Json& j, const std::string& s, std::string_view v, const char* c) {
  (void)j.dump();
  (void)j.dump(2);
  (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  (void)Json::parse(s);
  (void)Json::parse(v);
  (void)Json::parse(c);
  (void)Json::parse(s, nullptr, false);
  (void)Json::parse(v, nullptr, false);
  (void)Json::accept(s);
  (void)Json::accept(v);
  Json copy = j;
  Json moved = std::move(copy);
  j = moved;
  j = std::move(moved);
  (void)(j == j);
  (void)(j != j);
  j[s] = s;
  j[c] = c;
  j[c] = v;
  // int, uint64_t and int64_t convert through separate constructor instantiations, and the library
  // stores signed and unsigned integers as different kinds of number.
  j[c] = 1;
  j[c] = uint64_t{1};
  j[c] = int64_t{1};
  j[c] = true;
  j[c] = nullptr;
  j[c] = Json::array();
  j[c] = Json::object();
  j.push_back(j);
  j.emplace_back(s);
  (void)j.at(s);
  (void)j.at(c);
  (void)j.at(0);
  (void)j.contains(s);
  (void)j.contains(c);
  (void)j.find(s);
  (void)j.find(c);
  (void)j.count(c);
  (void)j.size();
  (void)j.empty();
  (void)j.is_object();
  (void)j.items();
  for (auto& item : j.items()) (void)item.key();
  for (auto& element : j) (void)element;
  (void)j.template get<std::string>();
  (void)j.template get<int64_t>();
  (void)j.template get<uint64_t>();
  (void)j.template get<bool>();
  (void)j.template get<double>();
  (void)j.template get_ref<const std::string&>();
  (void)j.value(c, s);
  (void)j.value(c, false);
  // Each inner list is a pair that starts with a string, so the library builds an object here
  // rather than an array of arrays.
  Json listed = {{c, s}, {c, 1}};
  Json from_string(s);
  Json from_view(v);
  Json from_chars(c);
  Json from_strings(std::vector<std::string>{s});
}

inline void UseResults(base::Result<void>& a, base::Result<void>& b, base::Error& e,
                       base::Result<std::string>& s, base::Result<base::Bytes>& bytes) {
  a = b;
  a = std::move(b);
  a = base::Fail(e);
  a = base::Ok();
  base::Error copy = e;
  e = copy;
  e = std::move(copy);
  s = std::string();
  s = base::Fail(e);
  base::Result<std::string> s_copy = s;
  bytes = base::Bytes();
  bytes = base::Fail(e);
  base::Result<base::Bytes> bytes_copy = bytes;
}

// The encoder is a template over its sink, so Head, Bytes, Text and the codecs' Encode calls are
// needed again for each sink type. UseCbor supplies the three types.
template <typename Sink>
inline void UseEncoder(Sink& sink, base::ByteSpan span, std::string_view text,
                       const cspwire::ByteString& bytes) {
  cspwire::Encoder<Sink> e(sink);
  e.Head(cspwire::Major::kUnsigned, 1);
  e.Bytes(span);
  e.Text(text);
  e.Null();
  e.Bool(true);
  cspwire::Codec<uint64_t>::Encode(e, 1);
  cspwire::Codec<std::string>::Encode(e, std::string(text));
  cspwire::Codec<cspwire::ByteString>::Encode(e, bytes);
  cspwire::Codec<bool>::Encode(e, true);
}

inline void UseCbor(base::Bytes& out, base::ByteSpan span, std::string_view text,
                    cspwire::ByteString& a, cspwire::ByteString& b, cspwire::Decoder& d) {
  cspwire::BufferSink buffer{out};
  cspwire::CountSink count;
  cspwire::CompareSink compare{span};
  UseEncoder(buffer, span, text, a);
  UseEncoder(count, span, text, a);
  UseEncoder(compare, span, text, a);
  a = b;
  a = std::move(b);
  cspwire::ByteString copy(a);
  // Decoding has no sink parameter, so one call per value type is enough, against three for
  // encoding.
  uint64_t number = 0;
  std::string string;
  bool flag = false;
  (void)cspwire::Codec<uint64_t>::Decode(d, number, "");
  (void)cspwire::Codec<std::string>::Decode(d, string, "");
  (void)cspwire::Codec<cspwire::ByteString>::Decode(d, a, "");
  (void)cspwire::Codec<bool>::Decode(d, flag, "");
}

// Function templates produce nothing until they are named with concrete types, and this is where
// the buffer and JSON lists get theirs. A further buffer or JSON type needs a call here;
// UseResults and UseCbor need none, because they are ordinary functions.
inline void Use(base::Bytes& bytes, base::SecureBytes& secure, const uint8_t* p,
                base::ByteSpan span) {
  base::Bytes other;
  base::SecureBytes other_secure;
  UseByteBuffer(bytes, other, p, span, *p);
  UseByteBuffer(secure, other_secure, p, span, *p);
  std::vector<std::string> a, b;
  std::string s;
  UseStrings(a, b, s, s, "");
  nlohmann::json json;
  nlohmann::ordered_json ordered;
  UseJson(json, s, s, "");
  UseJson(ordered, s, s, "");
}

}  // namespace tw_pch_instances

#endif  // TW_CMAKE_PCH_INSTANCES_H_
