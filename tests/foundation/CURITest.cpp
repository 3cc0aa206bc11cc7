#include "foundation/kz/CURI.h"

#include <gtest/gtest.h>

#include <random>

#include "foundation/kz/CError.h"
#include "foundation/kz/TPathImpl.h"

namespace {

using kz::CURI;
using kz::String;

using WinPath = kz::TPathImpl<kz::CWindowsPathTraits>;
using UnixPath = kz::TPathImpl<kz::CUnixPathTraits>;

String text(const CURI& uri) {
    return uri.toString(false);
}

TEST(CURITest, ParsesAndDecodesComponents) {
    const CURI uri("HTTP://us%20er:p%3Aw@Example.com:8080/a/b%20c%C3%A4?q=1%26#fr%23ag");
    EXPECT_EQ(uri.getScheme(), "HTTP");
    EXPECT_EQ(uri.getUser(), "us er");
    EXPECT_EQ(uri.getAuthInfo(), "p:w");
    EXPECT_EQ(uri.getHost(), "Example.com");
    EXPECT_EQ(uri.getPort(), 8080);
    EXPECT_EQ(uri.getPath(), String("/a/b cä"));
    EXPECT_EQ(uri.getQuery(), "q=1&");
    EXPECT_EQ(uri.getFragment(), "fr#ag");

    const CURI ipv6("http://[::1]:80");
    EXPECT_EQ(ipv6.getHost(), "[::1]");
    EXPECT_EQ(text(ipv6), "http://[::1]:80");

    const CURI relative("../a b/c");
    EXPECT_FALSE(relative.isAbsolute());
    EXPECT_EQ(relative.getPath(), "../a b/c");
    EXPECT_TRUE(CURI("").isEmpty());
    EXPECT_EQ(CURI(CURI("", "", "", "", -1, "//x", "", "").toString(false)).getPath(), "//x");
    EXPECT_EQ(CURI("C:disk.vmdk").getScheme(), "C");
    EXPECT_EQ(CURI("C:disk.vmdk").getPath(), "disk.vmdk");
}

TEST(CURITest, RefusesMalformedText) {
    for (const char* bad :
         {"%", "a%2", "a%zz", "a%00b", "%C3", "1ab:c", ":x", "a b:c", "http://h:99999/",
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
    EXPECT_EQ(text(CURI(WinPath("C:\\a\\b"), false)), "file:///C:/a/b");
    EXPECT_EQ(text(CURI(WinPath("c:/a/b"), true)), "file:///C:/a/b/");
    EXPECT_EQ(text(CURI(WinPath("C:a"), false)), "file:///C:/a");
    EXPECT_EQ(text(CURI(WinPath("\\\\host\\share\\x"), false)), "file://host/share/x");
    EXPECT_EQ(text(CURI(WinPath("\\\\?\\UNC\\host\\share\\x"), false)), "file://host/share/x");
    EXPECT_EQ(text(CURI(WinPath("\\a\\b"), false)), "/a/b");
    EXPECT_EQ(text(CURI(WinPath("..\\a\\b"), false)), "../a/b");
    EXPECT_EQ(text(CURI(WinPath("ab:c\\d:e"), false)), "ab%3Ac/d:e");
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
    const CURI disk("file:///a/disk.vmdk?x#y");
    EXPECT_EQ(disk.getName(), "disk.vmdk");
    EXPECT_EQ(disk.getTitle(), "disk");
    EXPECT_EQ(disk.getExtension(), ".vmdk");
    EXPECT_EQ(disk.getTitle() + "-s001" + disk.getExtension(), "disk-s001.vmdk");
    EXPECT_EQ(text(disk.getParent()), "file:///a/");
    EXPECT_EQ(text(CURI("file:///").getParent()), "file:///");
    EXPECT_EQ(text(CURI("disk.vmdk").getParent()), "");
    EXPECT_EQ(CURI("file:///a/").getName(), "");
    EXPECT_EQ(CURI("x/.hidden").getExtension(), "");
    EXPECT_EQ(CURI("x/.hidden").getTitle(), ".hidden");
    EXPECT_EQ(CURI("x/B%C3%A4nde.vmdk").getTitle(), String("Bände"));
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
    // A "file:" URI keeps its drive.
    const CURI folder("file:///C:/vms/");
    EXPECT_EQ(text(folder << String("/x")), "file:///C:/x");
    EXPECT_EQ(text(folder << String("../../../x")), "file:///C:/x");
    EXPECT_EQ(text(folder << String("/D:/x")), "file:///D:/x");
    EXPECT_EQ(text(CURI("file:///vms/") << String("../../x")), "file:///x");
    EXPECT_EQ(text(CURI("file:///vms/") << CURI(WinPath("my disk\\a.vmdk"), false)),
              "file:///vms/my%20disk/a.vmdk");
}

TEST(CURITest, NormalizesSoThatOneFileHasOneName) {
    EXPECT_EQ(text(CURI("HTTP://Example.COM").toNormalized()), "http://example.com/");
    EXPECT_EQ(text(CURI("file://LocalHost/c:/a/./b/../../x").toNormalized()), "file:///C:/x");
    EXPECT_EQ(text(CURI("file:/a/b").toNormalized()), "file:///a/b");
    EXPECT_EQ(text(CURI("a/./b/../../../c").toNormalized()), "../c");
    EXPECT_EQ(text(CURI("a/..").toNormalized()), "./");
    EXPECT_EQ(CURI("http://a/%7e%41%2f").toNormalized(), CURI("http://a/~A/").toNormalized());
    EXPECT_EQ(text(CURI("http://a/%7e%41")), "http://a/~A");
    EXPECT_NE(CURI("file:///a/B"), CURI("file:///a/b"));
    EXPECT_NE(CURI("file:///a/b"), CURI("file:///a/b?"));
}

// Random components with every delimiter, blanks and non-ASCII text parse back from both
// forms of toString().
TEST(CURITest, ToStringParsesBackToTheSameURI) {
    std::mt19937 random(20240611);
    const std::vector<String> alphabet = {"a", "z", "0", "-",  ".", "_", "~",  "!",  "$", "&",
                                          "'", "(", "*", "+",  ",", ";", "=",  ":",  "@", "/",
                                          "?", "#", "[", "]",  "%", " ", "\\", "\"", "<", "^",
                                          "`", "{", "|", "\t", "ä", "€", "😀"};
    auto pick = [&](size_t maxLength) {
        String s;
        for (size_t n = random() % (maxLength + 1); n > 0; --n) {
            s += alphabet[random() % alphabet.size()];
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
        for (size_t k = 0; k < encoded.getLength(); ++k) {
            ASSERT_GT(encoded.at(k), L' ') << encoded;
            ASSERT_LT(encoded.at(k), 0x7F) << encoded;
        }
        ASSERT_EQ(CURI(encoded), uri) << encoded;
        ASSERT_EQ(CURI(uri.toString(true)), uri) << uri.toString(true);
    }
}

}  // namespace
