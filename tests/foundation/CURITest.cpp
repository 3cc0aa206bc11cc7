#include "harl/foundation/kz/CError.h"
#include "harl/foundation/kz/CURI.h"
#include "harl/foundation/kz/TPathImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

namespace {

using kz::CURI;
using kz::String;

using WinPath = kz::TPathImpl<kz::CWindowsPathTraits>;
using UnixPath = kz::TPathImpl<kz::CUnixPathTraits>;

String text(const CURI& uri) {
    return uri.toString(false);
}

TEST(CURITest, ParsesAndDecodesComponents) {
    EXPECT_EQ(CURI("HTTP://us%20er:p%3Aw@Example.com:8080/a/b%20c%C3%A4?q=1%26#fr%23ag"),
              CURI("HTTP", "us er", "p:w", "Example.com", 8080, "/a/b cä", "q=1&", "fr#ag"));
    EXPECT_EQ(CURI("http://[::1]:65535"), CURI("http", "", "", "[::1]", 65535, "", "", ""));
    EXPECT_EQ(text(CURI("http://[::1]:65535")), "http://[::1]:65535");
    EXPECT_EQ(text(CURI("http://h:0/")), "http://h:0/");
    EXPECT_EQ(text(CURI("http", "", "", "[::1 ]", -1, "/", "", "")), "http://%5B%3A%3A1%20%5D/");
    EXPECT_EQ(CURI("../a b/c"), CURI("", "", "", "", -1, "../a b/c", "", ""));
    EXPECT_FALSE(CURI("../a b/c").isAbsolute());
    EXPECT_TRUE(CURI("").isEmpty());
    EXPECT_EQ(CURI(CURI("", "", "", "", -1, "//x", "", "").toString(false)).getPath(), "//x");
    EXPECT_EQ(CURI("C:disk.vmdk"), CURI("C", "", "", "", -1, "disk.vmdk", "", ""));
}

TEST(CURITest, RefusesMalformedText) {
    for (const char* bad :
         {"%", "a%2", "a%zz", "a%00b", "%C3", "1ab:c", ":x", "a b:c", "http://h:65536/",
          "http://h:8a/", "http://[::1/", "http://[::1]x/", "a\tb", "a\x7f"}) {
        try {
            CURI uri{String(bad)};
            ADD_FAILURE() << "accepted " << bad;
        } catch (const kz::CError& e) {
            EXPECT_EQ(e.getMessage(), "Invalid URI: " + String(bad)) << bad;
            EXPECT_FALSE(e.getDetail().isEmpty()) << bad;
        }
    }
    EXPECT_THROW(CURI("1x", "", "", "", -1, "", "", ""), kz::CError);
    EXPECT_THROW(CURI("x", "", "", "", -1, String::fromLatin1("a\0b", 3), "", ""), kz::CError);
}

TEST(CURITest, BuildsFromWindowsAndUnixPaths) {
    // clang-format off
    const std::tuple<String, bool, const char*> windows[] = {
        {"C:\\a\\b", false, "file:///C:/a/b"}, {"c:/a/b", true, "file:///C:/a/b/"},
        {"C:a", false, "file:///C:/a"}, {"\\\\host\\share\\x", false, "file://host/share/x"},
        {"\\\\?\\UNC\\host\\share\\x", false, "file://host/share/x"},
        {"\\\\host", false, "file://host/"},
        {"\\a\\b", false, "/a/b"}, {"..\\a\\b", false, "../a/b"},
        {"ab:c\\d:e", false, "ab%3Ac/d:e"},
    };
    // clang-format on
    for (const auto& [path, folder, expected] : windows) {
        EXPECT_EQ(text(CURI(WinPath(path), folder)), expected) << path;
    }
    EXPECT_EQ(text(CURI(UnixPath("/a//b/"), false)), "file:///a/b/");
    EXPECT_EQ(text(CURI(UnixPath("a/b"), true)), "a/b/");
    EXPECT_TRUE(CURI(UnixPath(""), false).isEmpty());

    const CURI blanks(UnixPath("/data/my disk/Bände #1.vmdk"), false);
    EXPECT_EQ(text(blanks), "file:///data/my%20disk/B%C3%A4nde%20%231.vmdk");
    EXPECT_EQ(blanks.toString(true), String("file:///data/my disk/Bände %231.vmdk"));
    EXPECT_EQ(CURI(text(blanks)), blanks);
    EXPECT_EQ(CURI(blanks.toString(true)), blanks);
}

TEST(CURITest, NamesTitlesExtensionsAndParents) {
    // clang-format off
    const std::tuple<const char*, String, String, const char*> cases[] = {
        {"file:///a/disk.vmdk?x#y", "disk.vmdk", ".vmdk", "file:///a/"},
        {"file:///", "", "", "file:///"}, {"disk.vmdk", "disk.vmdk", ".vmdk", ""},
        {"x/.hidden", ".hidden", "", "x/"}, {"x/B%C3%A4nde.vmdk", "Bände.vmdk", ".vmdk", "x/"},
    };
    // clang-format on
    for (const auto& [uri, name, extension, parent] : cases) {
        const CURI file(uri);
        EXPECT_EQ(file.getName(), name) << uri;
        EXPECT_EQ(file.getExtension(), extension) << uri;
        EXPECT_EQ(file.getTitle() + file.getExtension(), name) << uri;
        EXPECT_EQ(file.getParent(), CURI(parent)) << uri;
    }
}

// The normal and abnormal examples of RFC 3986, section 5.4.
TEST(CURITest, ResolvesReferences) {
    const CURI base("http://a/b/c/d;p?q");
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"}, {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../..", "http://a/"}, {"../../../g", "http://a/g"}, {"/../g", "http://a/g"},
        {"..g", "http://a/b/c/..g"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
    };
    // clang-format on
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(text(base << String(reference)), expected) << reference;
        EXPECT_EQ(text(base << CURI(reference)), expected) << reference;
    }
    // A "file:" URI keeps its drive; a relative reference keeps the whole authority of the base.
    // clang-format off
    for (const auto& [folder, reference, expected] :
         {std::tuple{"file:///C:/vms/", "/x", "file:///C:/x"},
          {"file:///C:/vms/", "../../../x", "file:///C:/x"},
          {"file:///C:/vms/", "/D:/x", "file:///D:/x"}, {"file:///vms/", "../../x", "file:///x"},
          {"ftp://u:pw@h:21/d/f?q", "g", "ftp://u:pw@h:21/d/g"},
          {"ftp://u:pw@h:21/d/f?q", "#s", "ftp://u:pw@h:21/d/f?q#s"},
          {"http://h", "g", "http://h/g"}}) {
        // clang-format on
        EXPECT_EQ(text(CURI(folder) << String(reference)), expected) << reference;
    }
    EXPECT_EQ(text(CURI("file:///vms/") << CURI(WinPath("my disk\\a.vmdk"), false)),
              "file:///vms/my%20disk/a.vmdk");
}

TEST(CURITest, NormalizesSoThatOneFileHasOneName) {
    // clang-format off
    for (const auto& [uri, expected] :
         {std::pair{"HTTP://Example.COM", "http://example.com/"},
          {"file://LocalHost/c:/a/./b/../../x", "file:///C:/x"}, {"file:/a/b", "file:///a/b"},
          {"a/./b/../../../c", "../c"}, {"a/..", "./"}, {"http://a/%7e%41%2f", "http://a/~A/"}}) {
        // clang-format on
        EXPECT_EQ(text(CURI(uri).toNormalized()), expected) << uri;
    }
    EXPECT_NE(CURI("file:///a/B"), CURI("file:///a/b"));
    EXPECT_NE(CURI("file:///a/b"), CURI("file:///a/b?"));
}

// Random components with every delimiter, blanks and non-ASCII text parse back from both
// forms of toString().
TEST(CURITest, ToStringParsesBackToTheSameURI) {
    std::mt19937 random(20240611);
    // Every character of the first part, or one of the others whole.
    const String ascii = "az0-._~!$&'(*+,;=:@/?#[]%\\ \"<^`{|\t";
    const std::vector<String> wide = {"ä", "€", "😀"};
    auto pick = [&](size_t maxLength) {
        String s;
        for (size_t n = random() % (maxLength + 1); n > 0; --n) {
            const size_t k = random() % (ascii.getLength() + wide.size());
            s += k < ascii.getLength() ? ascii.substring(k, 1) : wide[k - ascii.getLength()];
        }
        return s;
    };
    for (int i = 0; i < 2000; ++i) {
        const bool withHost = random() % 2 == 0;
        const String scheme = random() % 3 == 0 ? String() : String("s+1.x");
        const CURI uri(scheme, pick(4), pick(4), withHost ? "h" + pick(6) : String(),
                       random() % 2 ? -1 : static_cast<int>(random() % 65536), pick(12), pick(6),
                       pick(6));
        const String encoded = uri.toString(false);
        const std::string bytes = encoded.toUTF8();
        ASSERT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) {
            return c > ' ' && c < 0x7f;
        })) << bytes;
        ASSERT_EQ(CURI(encoded), uri) << encoded;
        ASSERT_EQ(CURI(uri.toString(true)), uri) << uri.toString(true);
    }
}

}  // namespace
