// The coding rules every record follows, checked through both the text path
// (decode/encode) and the tree path (fromJson/toJson), which must agree.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Models/Models.hpp"

using namespace Models;

namespace {

// Outcome of decoding one text and encoding the result again.
struct Outcome {
  bool ok = false;
  std::string text;  // the encoding when ok, else the error message
  // Meaningful when ok is false; a success leaves it value-initialized.
  DecodingError::Kind kind{};
  std::string path;
};

// Runs the direct path from text to record and back. Only a DecodingError becomes an Outcome;
// another exception type would escape and fail the test.
template <class T>
Outcome viaText(std::string_view in) {
  try {
    return {true, encode(decode<T>(in)), {}, {}};
  } catch (const DecodingError& e) {
    return {false, e.what(), e.kind(), e.keyPath()};
  }
}

// Takes the detour through a Json tree. Syntax errors are raised by Json::parse, before fromJson
// sees anything, so the inputs used with this path are well-formed JSON. Malformed text is tested
// through decode alone.
template <class T>
Outcome viaTree(std::string_view in) {
  try {
    return {true, dump(toJson(fromJson<T>(Json::parse(in)))), {}, {}};
  } catch (const DecodingError& e) {
    return {false, e.what(), e.kind(), e.keyPath()};
  }
}

using Kind = DecodingError::Kind;

struct Case {
  const char* name;
  // Type-erased, so that one array can hold cases for different record types.
  std::function<Outcome(std::string_view)> text;
  std::function<Outcome(std::string_view)> tree;
  const char* input;
  // Expected: the re-encoded text when it decodes, else the failing key path and kind.
  const char* output;
  // The default doubles as the mark for "expected to decode". This works because no row of the
  // table expects invalidJson; a fails() row given that kind would be checked as a success.
  Kind kind = Kind::invalidJson;
};

// Leaves kind at its default, which is what marks the row as a success.
template <class T>
Case ok(const char* name, const char* input, const char* output) {
  return {name, viaText<T>, viaTree<T>, input, output};
}
// The expected key path goes into the output member, where ok() puts the re-encoded text.
template <class T>
Case fails(const char* name, const char* input, const char* path, Kind kind) {
  return {name, viaText<T>, viaTree<T>, input, path, kind};
}

}  // namespace

TEST(ModelsCodec, StrictnessTable) {
  // Failure paths join keys with dots and list positions with zero-based brackets. In
  // "Ulimits[1].Hard" the second entry lacks its Hard key; map keys such as "80/tcp" appear in the
  // path unescaped.
  const Case cases[] = {
      // Required and optional keys, exact matching, undeclared keys.
      ok<RestartPolicy>("name only", R"({"Name":"always"})", R"({"Name":"always"})"),
      ok<RestartPolicy>("both keys", R"({"MaximumRetryCount":3,"Name":"on-failure"})",
                        R"({"Name":"on-failure","MaximumRetryCount":3})"),
      ok<RestartPolicy>("null optional", R"({"Name":"no","MaximumRetryCount":null})", R"({"Name":"no"})"),
      ok<RestartPolicy>("undeclared key dropped", R"({"Name":"no","Extra":{"a":[1,2]}})", R"({"Name":"no"})"),
      fails<RestartPolicy>("missing required", R"({"MaximumRetryCount":1})", "Name", Kind::missingKey),
      fails<RestartPolicy>("null required", R"({"Name":null})", "Name", Kind::nullValue),
      fails<RestartPolicy>("key case matters", R"({"name":"always"})", "Name", Kind::missingKey),
      fails<RestartPolicy>("not an object", R"(["Name"])", "", Kind::typeMismatch),
      fails<RestartPolicy>("count as string", R"({"Name":"x","MaximumRetryCount":"3"})", "MaximumRetryCount",
                           Kind::typeMismatch),
      // Integers: whole numbers in range only.
      ok<RestartPolicy>("int64 max", R"({"Name":"","MaximumRetryCount":9223372036854775807})",
                        R"({"Name":"","MaximumRetryCount":9223372036854775807})"),
      ok<RestartPolicy>("int64 min", R"({"Name":"","MaximumRetryCount":-9223372036854775808})",
                        R"({"Name":"","MaximumRetryCount":-9223372036854775808})"),
      fails<RestartPolicy>("2^63", R"({"Name":"","MaximumRetryCount":9223372036854775808})", "MaximumRetryCount",
                           Kind::outOfRange),
      fails<RestartPolicy>("fraction", R"({"Name":"","MaximumRetryCount":1.5})", "MaximumRetryCount", Kind::notWhole),
      ok<RestartPolicy>("whole with fraction part", R"({"Name":"","MaximumRetryCount":2.0})",
                        R"({"Name":"","MaximumRetryCount":2})"),
      ok<RestartPolicy>("whole with exponent", R"({"Name":"","MaximumRetryCount":2.5e1})",
                        R"({"Name":"","MaximumRetryCount":25})"),
      fails<RestartPolicy>("bool as integer", R"({"Name":"","MaximumRetryCount":true})", "MaximumRetryCount",
                           Kind::typeMismatch),
      ok<HealthLogEntry>("int32 max", R"({"Start":"","End":"","ExitCode":2147483647,"Output":""})",
                         R"({"Start":"","End":"","ExitCode":2147483647,"Output":""})"),
      fails<HealthLogEntry>("int32 overflow", R"({"Start":"","End":"","ExitCode":2147483648,"Output":""})",
                            "ExitCode", Kind::outOfRange),
      ok<RESTContainerStats::PidsStats>("uint64 max", R"({"current":18446744073709551615})",
                                        R"({"current":18446744073709551615})"),
      fails<RESTContainerStats::PidsStats>("negative counter", R"({"current":-1})", "current", Kind::outOfRange),
      // Booleans, strings, lists and maps.
      fails<HostConfig>("number as boolean", R"({"Privileged":1})", "Privileged", Kind::typeMismatch),
      fails<HostConfig>("memory as string", R"({"Memory":"8g"})", "Memory", Kind::typeMismatch),
      fails<HostConfig>("memory with fraction", R"({"Memory":1.5})", "Memory", Kind::notWhole),
      ok<HostConfig>("memory 8 GiB", R"({"Memory":8589934592})", R"({"Memory":8589934592})"),
      ok<HostConfig>("empty list kept", R"({"Binds":[]})", R"({"Binds":[]})"),
      ok<HostConfig>("empty host config", R"({})", R"({})"),
      ok<HostConfig>("other case ignored", R"({"memory":1,"portBindings":{}})", R"({})"),
      fails<HostConfig>("StorageOpt as object", R"({"StorageOpt":{"size":"1G"}})", "StorageOpt", Kind::typeMismatch),
      fails<HostConfig>("bad list element", R"({"Dns":["1.1.1.1",2]})", "Dns[1]", Kind::typeMismatch),
      fails<HostConfig>("Sysctls non-string value", R"({"Sysctls":{"a":1}})", "Sysctls.a", Kind::typeMismatch),
      fails<HostConfig>("deep failure path", R"({"PortBindings":{"80/tcp":[{"HostPort":80}]}})",
                        "PortBindings.80/tcp[0].HostPort", Kind::typeMismatch),
      fails<HostConfig>("null binding list", R"({"PortBindings":{"80/tcp":null}})", "PortBindings.80/tcp",
                        Kind::typeMismatch),
      fails<HostConfig>("one bad ulimit", R"({"Ulimits":[{"Name":"nofile","Soft":1,"Hard":2},{"Name":"x","Soft":1}]})",
                        "Ulimits[1].Hard", Kind::missingKey),
      fails<ContainerNetworkSettings>("Links as object", R"({"EndpointsConfig":{"n":{"Links":{}}}})",
                                      "EndpointsConfig.n.Links", Kind::typeMismatch),
      // Strings: escapes and UTF-8 survive both ways.
      ok<NetworkLabel>("escapes", R"({"Name":"a\"b\\c\n\u00e9\ud83d\ude00\u0001"})",
                       "{\"Name\":\"a\\\"b\\\\c\\n\xC3\xA9\xF0\x9F\x98\x80\\u0001\"}"),
      ok<NetworkLabel>("specials past the first words",
                       "{\"Name\":\"0123456789abcdefghij\\\"klmnopqrstuvw\xC3\xA9xyz0123456789\\\\end\"}",
                       "{\"Name\":\"0123456789abcdefghij\\\"klmnopqrstuvw\xC3\xA9xyz0123456789\\\\end\"}"),
      ok<NetworkLabel>("escaped key", R"({"N\u0061me":"x"})", R"({"Name":"x"})"),
      ok<ContainerConfig>("escaped map key", R"({"Image":"","Labels":{"a\"b":"\/"}})",
                          R"({"Image":"","Labels":{"a\"b":"/"}})"),
  };
  for (const auto& c : cases) {
    // Both paths get the same input and the same expectations, which is how the test proves that
    // they agree.
    for (const auto& [pathName, run] : {std::pair{"text", c.text}, std::pair{"tree", c.tree}}) {
      SCOPED_TRACE(std::string(c.name) + " via " + pathName);
      Outcome out = run(c.input);
      bool expectOk = c.kind == Kind::invalidJson;
      // Fatal on purpose: when the outcome is the wrong way round, text holds a message instead of
      // an encoding, or the reverse, and the checks below would compare unrelated things.
      ASSERT_EQ(out.ok, expectOk) << out.text;
      if (expectOk) {
        EXPECT_EQ(out.text, c.output);
      } else {
        EXPECT_EQ(out.path, c.output);
        EXPECT_EQ(out.kind, c.kind) << out.text;
        // A failure at the top level, such as a list in place of an object, has an empty path, so
        // there is no key for the message to quote.
        if (!out.path.empty()) {
          EXPECT_NE(out.text.find("\"" + out.path + "\""), std::string::npos) << out.text;
        }
      }
    }
  }
}

TEST(ModelsCodec, ErrorMessageNamesTheKey) {
  try {
    // RestartPolicy is itself optional, but once present its own required keys apply, so the
    // missing Name is reported with its parent's key in front.
    decode<HostConfig>(R"({"RestartPolicy":{"MaximumRetryCount":2}})");
    // FAIL records the failure and returns from the test; by default it does not throw, so the
    // handler below does not see it.
    FAIL() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.keyPath(), "RestartPolicy.Name");
    EXPECT_STREQ(e.what(), "key \"RestartPolicy.Name\": required key is missing");
  }
}

// Syntax is checked even where the value would be dropped: the broken lists and literals under
// "Other" must fail although RestartPolicy does not declare that key. Several texts also lack a
// usable Name, yet the kind has to be invalidJson and not missingKey.
TEST(ModelsCodec, RejectsMalformedText) {
  // Some bad bytes follow twenty or more plain characters, so a scanner that handles long strings
  // in blocks is tested beyond its first block. A raw control byte, a lone surrogate escape and a
  // lead byte without its continuation byte are all rejected.
  const char* bad[] = {
      "",
      "{",
      R"({"Name":"x",})",
      R"({"Name":"x"} trailing)",
      R"({"Name":"x","Other":[1,]})",
      R"({"Name":"x","MaximumRetryCount":01})",
      R"({"Name":"x","MaximumRetryCount":1.})",
      R"({"Name":"x","MaximumRetryCount":-})",
      R"({"Name":"x","Other":tru})",
      R"({"Name":"\x"})",
      R"({"Name":"\ud800"})",
      "{\"Name\":\"a\x01\"}",
      "{\"Name\":\"0123456789abcdefghijklmn\x1F\"}",
      "{\"Name\":\"0123456789abcdefghijklmn\xC3\"}",
      "{\"0123456789abcdefghij\x7F\x01\":\"x\"}",
      "{\"Name\":\"\xC3\x28\"}",
      "{\"Name\":\"\xED\xA0\x80\"}",  // encoded surrogate
      R"({"Name" "x"})",
      R"({"Name":"x" "Other":1})",
      R"({Name:"x"})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      decode<RestartPolicy>(text);
      // Not fatal, so the remaining texts are still tried after one is wrongly accepted.
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::invalidJson) << e.what();
    }
  }
}

TEST(ModelsCodec, SkipsUndeclaredValuesOfAnyShapeButBoundsNesting) {
  // The undeclared value comes before Name, so the decoder must step over the whole nested
  // structure and find the next key exactly. Spaces around the document are allowed.
  EXPECT_EQ(decode<RestartPolicy>(R"( {"x":{"a":[1,-2.5e-3,"s",null,true,false,{}]},"Name":"n"} )").Name, "n");
  // The brackets balance and Name is present, so depth is the one reason to refuse this text. A
  // recursive skipper without a limit could exhaust the stack on 100000 levels.
  std::string deep = R"({"Name":"n","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  try {
    decode<RestartPolicy>(deep);
    FAIL() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::tooDeep);
  }
}

TEST(ModelsCodec, LaterDuplicateKeyWins) {
  // A later null also wins: it clears the count of 1 read before it, so the result has no maximum
  // instead of keeping the old one.
  EXPECT_EQ(decode<RestartPolicy>(R"({"Name":"a","MaximumRetryCount":1,"MaximumRetryCount":null,"Name":"b"})"),
            (RestartPolicy{"b", std::nullopt}));
}

// Encoding is more lenient than decoding: bytes that decode would reject as invalidJson are
// replaced here and cause no error.
TEST(ModelsCodec, EncodingReplacesInvalidUtf8) {
  NetworkLabel label{std::string("ok\xFF\xC3", 4)};
  // Each bad byte becomes its own U+FFFD, written EF BF BD. FF never occurs in UTF-8, and C3 opens
  // a two-byte sequence that the end of the string cuts off, so two bad bytes give two
  // replacements.
  std::string expected = "{\"Name\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}";
  EXPECT_EQ(encode(label), expected);
  // The tree path has to apply the same replacement, or the two encodings of one record would
  // differ.
  EXPECT_EQ(dump(toJson(label)), expected);
}

TEST(ModelsCodec, ListsOfRecordsAtTheTop) {
  // The first entry has no count, so its key must be missing from the text instead of being
  // written as null.
  std::vector<RestartPolicy> list{{"always", std::nullopt}, {"on-failure", 2}};
  std::string text = encode(list);
  EXPECT_EQ(text, R"([{"Name":"always"},{"Name":"on-failure","MaximumRetryCount":2}])");
  EXPECT_EQ(decode<std::vector<RestartPolicy>>(text), list);
  // An empty list is still written as a list, not as null or as empty text.
  EXPECT_EQ(encode(std::vector<RestartPolicy>{}), "[]");
}
