/*
 * Exercises proxy authentication at three levels: the Digest challenge object alone, single scheme
 * objects, and the scheme registry behind the static Authorize call. Small helpers turn text into
 * challenge lists and URLs, then take the produced Authorization value apart so that the Digest
 * response can be recomputed with OpenSSL's MD5 and compared. The registry and its schemes outlive
 * a call, so a scheme registered by one test stays for later ones, and an NTLM exchange can span
 * two calls with the same owner. The Negotiate and NTLM tests let a GSS acceptor play the server
 * against one shared Kerberos realm.
 */
#include <ratewell/proxy/ztHttpAuth.h>

#include <ratewell/proxy/ztHeaderFieldList.h>
#include <ratewell/proxy/ztUriUtils.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/tls/ztSspi.h>
#include <ratewell/tls/ztSspiAuth.h>
#include <ratewell/util/ztEncoder.h>
#include "tests/support/ztGssPeers.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// An independent MD5 for checking the Digest answers.
std::string Md5(const std::string& AText) {
    // Sized for the largest digest OpenSSL supports; for MD5, length comes back as 16, so the loop
    // below yields 32 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(AText.data(), AText.size(), digest, &length, EVP_md5(), nullptr);
    static const char Digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first and a leading zero is kept: 0x0a gives "0a". Lower
        // case matters, because Digest hashes this text again as part of a longer string.
        hex += Digits[digest[i] >> 4];
        hex += Digits[digest[i] & 15];
    }
    return hex;
}

// The caller owns the list. Several tests pass *Lines(...) straight into a call, which works
// because the temporary lives until the end of that full expression.
std::unique_ptr<TztStringList> Lines(const std::vector<std::string>& ALines) {
    auto list = std::make_unique<TztStringList>();
    for (const std::string& line : ALines) {
        list->Add(line);
    }
    return list;
}

// Parse fills the object in place; the same temporary lifetime rule applies where the result is
// dereferenced inside a call.
std::unique_ptr<TztUrlParser> Url(const std::string& AText) {
    auto url = std::make_unique<TztUrlParser>();
    url->Parse(AText);
    return url;
}

// The items of an Authorization value in order, each "name=value" as written.
std::vector<std::string> ItemNames(const std::string& AValue) {
    // Only the names are collected, while values are scanned just far enough to find their end.
    // For Digest realm="a, b=c", qop=auth the result is realm, qop: the comma and equals sign
    // inside the quotes do not count.
    std::vector<std::string> names;
    // Skips the scheme word. With no space in the value, npos + 1 wraps to 0 and the scan starts
    // at the beginning.
    std::size_t start = AValue.find(' ') + 1;
    bool quoted = false;
    std::string name;
    bool inName = true;
    for (std::size_t i = start; i < AValue.size(); ++i) {
        const char c = AValue[i];
        if (quoted) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // quoted value.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '=' && inName) {
            // Once a name is taken, further equals signs belong to its value until an unquoted
            // comma brings the next name.
            names.push_back(name);
            name.clear();
            inName = false;
        } else if (c == ',') {
            inName = true;
        } else if (inName && c != ' ') {
            name += c;
        }
    }
    return names;
}

// Reads through the library's own field parser, so values come back unquoted and unescaped, and a
// missing item reads as an empty string. Tests that care about the quoting itself search the raw
// text instead.
std::string Item(const std::string& AValue, const std::string& AName) {
    return TztHeaderFieldList().GetFieldValueItem(AValue, AName);
}

// Authorize with no owner in particular.
struct TResult {
    // Produced is the return value of the call; the other two fields are its output parameters.
    bool Produced = false;
    bool StartNewConnection = false;
    std::string Value;
};

// Basic and Digest are tested without an owner; the NTLM and Negotiate tests pass one, since their
// handshake state is kept per owner. Exceptions from a scheme pass straight through to the test.
TResult Authorize(const std::vector<std::string>& AChallenges, const std::string& AUser,
                  const std::string& APassword, const TztObject* AOwner = nullptr,
                  const std::string& AUrl = "http://proxy.ratewell.test:3128") {
    TResult result;
    const auto challenges = Lines(AChallenges);
    result.StartNewConnection = true;  // must be overwritten
    result.Produced =
        TztHttpAuthorization::Authorize(*Url(AUrl), "CONNECT", AUser, APassword, *challenges,
                                        AOwner, result.StartNewConnection, result.Value);
    return result;
}

}  // namespace

// Scheme names match in any case, and one non-empty credential is enough for an answer; with both
// empty there is none, even though Basic is offered.
TEST(ztHttpAuth, BasicEncodesUserColonPassword) {
    struct TCase {
        const char* Name;
        const char* User;
        const char* Password;
        const char* Challenge;
        bool Produced;
        const char* Value;
    };
    const TCase cases[] = {
        {"user and password", "Aladdin", "open sesame", "Basic realm=\"WallyWorld\"", true,
         "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"password alone has no colon", "", "secret", "basic realm=x", true, "Basic c2VjcmV0"},
        {"user alone keeps the colon", "user", "", "BASIC", true, "Basic dXNlcjo="},
        {"no credentials", "", "", "Basic realm=x", false, ""},
        {"no Basic challenge", "user", "pw", "Bearer realm=x", false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TResult result = Authorize({c.Challenge}, c.User, c.Password);
        EXPECT_EQ(result.Produced, c.Produced);
        EXPECT_EQ(result.Value, c.Value);
        // A Basic answer asks for a new connection, while no answer must leave the flag false, so
        // both expectations follow Produced.
        EXPECT_EQ(result.StartNewConnection, c.Produced);
    }
}

// A scheme word counts only at the start of a line or after a comma outside quotes. Without that
// rule a realm such as "a, basic" would look like an offer of Basic.
TEST(ztHttpAuth, FindChallengeMatchesTheSchemeTokenOnly) {
    struct TCase {
        const char* Line;
        const char* Scheme;
        bool Found;
    };
    // The case with an escaped quote checks that \" does not close the realm, so the comma and
    // word after it still lie inside the quotes. The next one shows that a second scheme on the
    // same line is found.
    const TCase cases[] = {
        {"Basic realm=\"x\"", "BASIC", true},
        {"  basic", "basic", true},
        {"Digest realm=\"basic-realm\", nonce=\"n\"", "basic", false},
        {"Digest realm=\"a, basic\", nonce=\"n\"", "basic", false},
        {"Digest realm=\"a\\\", basic\", nonce=\"n\"", "basic", false},
        {"Digest realm=\"d\", Basic realm=\"b\"", "basic", true},
        {"Basicx realm=x", "basic", false},
        {"NTLM", "ntlm", true},
        {"Basic realm=\"negotiate\"", "negotiate", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const auto challenges = Lines({c.Line});
        // A match returns the whole line untouched, leading blanks and other schemes included; no
        // match returns an empty string.
        EXPECT_EQ(TztHttpAuthorization::FindChallenge(*challenges, c.Scheme),
                  c.Found ? std::string(c.Line) : std::string());
    }
}

// The published examples: RFC 2617 section 3.5 (qop auth), RFC 7616 section 3.9.1 (MD5) and
// RFC 2069 (no qop).
TEST(ztDigestChallenge, ResponsesMatchThePublishedExamples) {
    struct TCase {
        const char* Name;
        const char* Challenge;
        const char* User;
        const char* Password;
        const char* Method;
        const char* Uri;
        const char* ClientNonce;
        const char* Response;
    };
    const TCase cases[] = {
        {"RFC 2617",
         "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b",
         "6629fae49393a05397450978507c4ef1"},
        {"RFC 7616 MD5",
         "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
         "Mufasa", "Circle of Life", "GET", "/dir/index.html",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
        {"RFC 2069",
         "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Mufasa", "CircleOfLife", "GET", "/dir/index.html", "",
         "1949323746fe6a43ef61f9606e7febea"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TztDigestChallenge challenge;
        challenge.ParseChallenge(c.Challenge);
        challenge.SetUserName(c.User);
        challenge.SetMethod(c.Method);
        challenge.SetUri(c.Uri);
        challenge.SetClientNonce(c.ClientNonce);
        // The count enters the hash as eight hex digits, here 00000001, but only when a qop is
        // chosen; the case without qop hashes neither the count nor the client nonce.
        challenge.SetNonceCount(1);
        // This has to come before BuildAuthorization: it stores the response that is written
        // there, and it narrows the offered qop list to the one option used.
        EXPECT_EQ(challenge.ComputeResponse(c.Password), c.Response);
        EXPECT_EQ(challenge.Response(), c.Response);
        const std::string value = challenge.BuildAuthorization();
        EXPECT_EQ(Item(value, "response"), c.Response);
        EXPECT_EQ(Item(value, "username"), c.User);
        EXPECT_EQ(Item(value, "uri"), c.Uri);
        EXPECT_EQ(Item(value, "nonce"), challenge.Nonce());
        EXPECT_EQ(Item(value, "opaque"), challenge.Opaque());
    }
}

// Besides the server's items the parser accepts those a client would send, such as cnonce and nc.
// DigestKeepsAClientNonceUnlessTheNonceIsStale depends on this to continue an earlier count.
TEST(ztDigestChallenge, ParseReadsEveryItemUnquoted) {
    TztDigestChallenge challenge;
    challenge.ParseChallenge(
        "Digest charset=UTF-8, realm=\"a \\\"quoted\\\" realm, with comma\", "
        "domain=\"/a /b\", nonce=\"n1\", opaque=o1, stale=TRUE, algorithm=MD5-sess, "
        "qop=\"auth\", username=\"u\", uri=\"/x\", cnonce=\"c1\", nc=0000001f, "
        "response=\"r1\"");
    EXPECT_EQ(challenge.CharSet(), "UTF-8");
    EXPECT_EQ(challenge.Realm(), "a \"quoted\" realm, with comma");
    EXPECT_EQ(challenge.Domain(), "/a /b");
    EXPECT_EQ(challenge.Nonce(), "n1");
    EXPECT_EQ(challenge.Opaque(), "o1");
    EXPECT_TRUE(challenge.Stale());
    EXPECT_EQ(challenge.Algorithm(), "MD5-sess");
    EXPECT_EQ(challenge.QopOptions(), "auth");
    EXPECT_EQ(challenge.UserName(), "u");
    EXPECT_EQ(challenge.Uri(), "/x");
    EXPECT_EQ(challenge.ClientNonce(), "c1");
    // The count is read as hexadecimal, so 0000001f is 31.
    EXPECT_EQ(challenge.NonceCount(), 0x1fu);
    EXPECT_EQ(challenge.Response(), "r1");

    // A count that is not hex, is empty, is missing, or has nine digits and so cannot fit 32 bits
    // reads as 0 instead of failing the parse.
    for (const char* nc : {"nc=zz", "nc=", "nc=123456789", ""}) {
        SCOPED_TRACE(nc);
        TztDigestChallenge other;
        other.ParseChallenge(std::string("Digest nonce=\"x\", ") + nc);
        EXPECT_EQ(other.NonceCount(), 0u);
        EXPECT_FALSE(other.Stale());
    }
}

// Rebuilds the expected response step by step for each combination of algorithm and qop, so a
// failure points to one part of the formula.
TEST(ztDigestChallenge, MethodsQopsAndNonceCountsShapeTheResponse) {
    struct TCase {
        const char* Name;
        const char* Algorithm;
        const char* Qop;
        // Written as eight upper-case hex digits: 7 becomes 00000007 and 0x10 becomes 00000010.
        std::uint32_t NonceCount;
        const char* ChosenQop;  // nullptr: no response
    };
    // auth is preferred wherever it stands in the list, and auth-int is taken only when auth is
    // not offered. An unknown qop or algorithm gives no response, whereas a missing qop still
    // gives one, by the older formula.
    const TCase cases[] = {
        {"MD5-sess", "MD5-sess", "auth", 1, "auth"},
        {"algorithm in lower case", "md5", "auth", 1, "auth"},
        {"auth listed after auth-int with a blank", "", "auth-int, auth", 7, "auth"},
        {"auth-int alone: the request has no body", "MD5", "auth-int", 0x10, "auth-int"},
        {"no option this client knows", "MD5", "auth-conf", 1, nullptr},
        {"SHA-256", "SHA-256", "auth", 1, nullptr},
        {"no qop", "", "", 0, ""},
    };
    const std::string user = "alice";
    // The colon in the password must be hashed as it is, although colons also separate the parts.
    const std::string password = "pa:ss";
    const std::string realm = "proxy@ratewell";
    const std::string nonce = "abcdef0123";
    const std::string clientNonce = "ab0c160f2a1b0000112233445566778";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TztDigestChallenge challenge;
        challenge.SetRealm(realm);
        challenge.SetNonce(nonce);
        challenge.SetAlgorithm(c.Algorithm);
        challenge.SetQopOptions(c.Qop);
        challenge.SetUserName(user);
        challenge.SetClientNonce(clientNonce);
        challenge.SetNonceCount(c.NonceCount);
        challenge.SetMethod("CONNECT");
        challenge.SetUri("/");
        const std::string response = challenge.ComputeResponse(password);
        // An empty response is how the challenge says it cannot be answered; there is nothing
        // further to compare.
        if (c.ChosenQop == nullptr) {
            EXPECT_EQ(response, "");
            continue;
        }
        const std::string sessionless = user + ":" + realm + ":" + password;
        // MD5-sess hashes the credentials first and then binds that hash to both nonces; the other
        // cases use user:realm:password directly.
        const std::string a1 = std::string(c.Algorithm) == "MD5-sess"
                                   ? Md5(sessionless) + ":" + nonce + ":" + clientNonce
                                   : sessionless;
        const std::string qop = c.ChosenQop;
        // auth-int also covers the request body. The body is empty here, so the hash of an empty
        // string is appended.
        const std::string a2 = qop == "auth-int" ? "CONNECT:/:" + Md5("") : "CONNECT:/";
        // Eight digits and the terminating zero.
        char count[9];
        std::snprintf(count, sizeof count, "%08X", c.NonceCount);
        // Without a qop only the server nonce stands between the two hashes; otherwise the count,
        // client nonce and qop follow it, and the same text must be sent for the server to repeat
        // the calculation.
        const std::string middle =
            qop.empty() ? nonce : nonce + ":" + count + ":" + clientNonce + ":" + qop;
        EXPECT_EQ(response, Md5(Md5(a1) + ":" + middle + ":" + Md5(a2)));
        // The option list now holds the choice alone: "auth-int, auth" has become "auth".
        EXPECT_EQ(challenge.QopOptions(), qop);
        const std::string value = challenge.BuildAuthorization();
        if (!qop.empty()) {
            // Searches the raw text, because Item would hide quotes around the count; the comma
            // directly after the digits shows that nc is written without them.
            EXPECT_NE(value.find(std::string("nc=") + count + ","), std::string::npos) << value;
            EXPECT_EQ(Item(value, "qop"), qop);
        }
    }
}

TEST(ztDigestChallenge, BuildAuthorizationWritesTheItemsInOrderAndQuotesSafely) {
    TztDigestChallenge challenge;
    // Holds a quote and a trailing backslash, the two characters that need escaping inside a
    // quoted value.
    challenge.SetUserName("al\"ice\\");
    challenge.SetRealm("r");
    challenge.SetNonce("n");
    challenge.SetUri("/");
    // Set directly, since this test is about layout and needs no valid hash.
    challenge.SetResponse("0123");
    // opaque is written even when empty, while qop, nc and cnonce are left out as long as no qop
    // is set.
    EXPECT_EQ(
        ItemNames(challenge.BuildAuthorization()),
        (std::vector<std::string>{"username", "realm", "uri", "nonce", "opaque", "response"}));
    const std::string plain = challenge.BuildAuthorization();
    // rfind with position 0 is a prefix test: it matches at the start or not at all. The expected
    // text carries a backslash before both the quote and the backslash of the user name.
    EXPECT_EQ(plain.rfind("Digest username=\"al\\\"ice\\\\\", realm=\"r\"", 0), 0u) << plain;
    EXPECT_NE(plain.find("opaque=\"\""), std::string::npos);
    EXPECT_EQ(Item(plain, "username"), "al\"ice\\");

    challenge.SetQopOptions("auth");
    challenge.SetAlgorithm("MD5");
    challenge.SetNonceCount(0xAB);
    challenge.SetClientNonce("c");
    const std::string withQop = challenge.BuildAuthorization();
    EXPECT_EQ(ItemNames(withQop),
              (std::vector<std::string>{"username", "realm", "qop", "algorithm", "uri", "nonce",
                                        "nc", "cnonce", "opaque", "response"}));
    EXPECT_NE(withQop.find(", nc=000000AB, "), std::string::npos) << withQop;
    EXPECT_NE(withQop.find("algorithm=\"MD5\""), std::string::npos) << withQop;

    // A challenge without an algorithm means MD5; an empty algorithm item would be refused.
    challenge.SetAlgorithm("");
    EXPECT_EQ(ItemNames(challenge.BuildAuthorization()),
              (std::vector<std::string>{"username", "realm", "qop", "uri", "nonce", "nc", "cnonce",
                                        "opaque", "response"}));
}

// After "ab" come month, day, hour, minute and second as two hex digits each, milliseconds as
// four, and the two numbers as eight each: December 22 gives 0c16 and 999 gives 03e7. That makes 2
// + 10 + 4 + 16 = 32 characters, and the year is not included.
TEST(ztDigestChallenge, ClientNonceIsAbAndThirtyHexDigitsOfTimeAndTicks) {
    const auto date = TryEncodeDate(2026, 12, 22);
    const auto time = TryEncodeTime(7, 8, 9, 999);
    // Both results are dereferenced next, so the test has to stop here if either is empty.
    ASSERT_TRUE(date && time);
    EXPECT_EQ(TztDigestChallenge::FormatClientNonce(CombineDateTime(*date, *time), 0xDEADBEEF,
                                                    0x0000000A),
              "ab0c1607080903e7deadbeef0000000a");
    // The value depends on the current time, so only its length, prefix and alphabet can be
    // checked.
    const std::string fresh = TztDigestChallenge::NewClientNonce();
    EXPECT_EQ(fresh.size(), 32u);
    EXPECT_EQ(fresh.rfind("ab", 0), 0u);
    EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Runs whole challenges through the registry. Digest wins where it can answer; an unsupported
// algorithm or an empty user name lets Basic take over if a Basic line is present.
TEST(ztHttpAuth, DigestAnswersThroughTheRegistry) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Challenges;
        const char* User;
        bool Digest;  // a Digest value is expected
        bool Basic;   // a Basic value is expected instead
    };
    const TCase cases[] = {
        {"qop auth and auth-int",
         {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\""},
         "alice",
         true,
         false},
        {"no qop", {"Digest realm=\"r\", nonce=\"n\""}, "alice", true, false},
        {"SHA-256 falls back to Basic",
         {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Basic realm=\"r\""},
         "alice",
         false,
         true},
        {"realm containing basic answered by Digest",
         {"Digest realm=\"basic\", nonce=\"n\", qop=auth"},
         "alice",
         true,
         false},
        {"no user name: Basic with the password",
         {"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""},
         "",
         false,
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TResult result = Authorize(c.Challenges, c.User, "secret");
        EXPECT_TRUE(result.Produced);
        if (c.Basic) {
            EXPECT_EQ(result.Value.rfind("Basic ", 0), 0u) << result.Value;
            EXPECT_TRUE(result.StartNewConnection);
            continue;
        }
        ASSERT_EQ(result.Value.rfind("Digest ", 0), 0u) << result.Value;
        // Digest can be answered on the same connection, unlike Basic above.
        EXPECT_FALSE(result.StartNewConnection);
        const std::string& value = result.Value;
        // The proxy URL has no path, and "/" stands in for it both here and in the hashed
        // "CONNECT:/".
        EXPECT_EQ(Item(value, "uri"), "/");
        const std::string qop = Item(value, "qop");
        const std::string a1 = std::string(c.User) + ":" + Item(value, "realm") + ":secret";
        std::string middle = Item(value, "nonce");
        // A challenge without qop must not get qop, nc or cnonce back.
        if (qop.empty()) {
            EXPECT_EQ(ItemNames(value), (std::vector<std::string>{"username", "realm", "uri",
                                                                  "nonce", "opaque", "response"}));
        } else {
            EXPECT_EQ(qop, "auth");
            EXPECT_EQ(Item(value, "nc"), "00000001");
            const std::string clientNonce = Item(value, "cnonce");
            EXPECT_EQ(clientNonce.size(), 32u);
            EXPECT_EQ(clientNonce.rfind("ab", 0), 0u);
            middle += ":00000001:" + clientNonce + ":auth";
        }
        // The client nonce is created inside the call, so the expected hash is built from the
        // items of the answer itself, much as a server would do it.
        EXPECT_EQ(Item(value, "response"), Md5(Md5(a1) + ":" + middle + ":" + Md5("CONNECT:/")));
    }
}

// A proxy that offers only a Digest algorithm this client lacks gets no answer at all: the word
// "basic" in its realm must not send the password out in the clear.
TEST(ztHttpAuth, NoBasicAnswerToADigestRealmNamedBasic) {
    const TResult result =
        Authorize({"Digest realm=\"basic\", nonce=\"n\", algorithm=SHA-256"}, "alice", "secret");
    EXPECT_FALSE(result.Produced);
    EXPECT_EQ(result.Value, "");
}

TEST(ztHttpAuth, DigestKeepsAClientNonceUnlessTheNonceIsStale) {
    struct TCase {
        const char* Name;
        const char* Challenge;
        bool KeepsClientNonce;
        const char* NonceCount;
    };
    // A kept count is raised before use, so 0000000f is answered with 00000010. Without a client
    // nonce the received count 00000009 is ignored and counting restarts at 1, as it does for a
    // stale nonce.
    const TCase cases[] = {
        {"a client nonce and count continue",
         "Digest realm=r, nonce=n, qop=auth, cnonce=\"c0ffee\", nc=0000000f", true, "00000010"},
        {"a stale nonce starts over",
         "Digest realm=r, nonce=n, qop=auth, cnonce=c0ffee, stale=true", false, "00000001"},
        {"no client nonce starts over", "Digest realm=r, nonce=n, qop=auth, nc=00000009", false,
         "00000001"},
    };
    const auto url = Url("http://proxy.ratewell.test:3128");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new scheme object for each case, called without the registry, keeps one case from
        // affecting the next.
        TztHttpDigestAuthorization scheme;
        scheme.Authenticate(*url, "CONNECT", "alice", "secret", *Lines({c.Challenge}), nullptr);
        const std::string& value = scheme.AuthorizationValue();
        ASSERT_EQ(value.rfind("Digest ", 0), 0u) << value;
        EXPECT_EQ(Item(value, "nc"), c.NonceCount);
        const std::string clientNonce = Item(value, "cnonce");
        if (c.KeepsClientNonce) {
            EXPECT_EQ(clientNonce, "c0ffee");
        } else {
            EXPECT_EQ(clientNonce.size(), 32u);
            EXPECT_EQ(clientNonce.rfind("ab", 0), 0u);
        }
        EXPECT_EQ(Item(value, "response"), Md5(Md5("alice:r:secret") + ":n:" + c.NonceCount + ":" +
                                               clientNonce + ":auth:" + Md5("CONNECT:/")));
    }
}

// No scheme here handles Bearer, and Digest needs a user name. The flag was preset to true by the
// helper, so false shows that it was really cleared.
TEST(ztHttpAuth, NothingAnsweredGivesFalseAndClearedOutputs) {
    const TResult result = Authorize({"Bearer realm=x", "Digest realm=r, nonce=n"}, "", "");
    EXPECT_FALSE(result.Produced);
    EXPECT_FALSE(result.StartNewConnection);
    EXPECT_EQ(result.Value, "");
}

namespace {

// A scheme of a test's own: it answers lines naming it, and is asked before the three.
class TTestScheme : public TztHttpAuthorization {
public:
    void Authenticate(const TztUrlParser&, const std::string&, const std::string& AUserName,
                      const std::string&, const TztStringList& AChallenges,
                      const TztObject*) override {
        // The value is set on both paths because the registered object is reused: left alone, the
        // answer from an earlier call would still be there. An empty value lets the registry go on
        // to the next scheme.
        SetAuthorizationValue(FindChallenge(AChallenges, "x-ratewell-test").empty()
                                  ? std::string()
                                  : "X-Ratewell-Test " + AUserName);
        SetStartNewConnection(true);
    }
};

class ztHttpAuthGss : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the realm they share exists by then.
    static void SetUpTestSuite() { TztKerberosRealm::Instance(); }
};

// Domain and user joined by one backslash, the same form in which the acceptor reports the NTLM
// client.
std::string NtlmUser() {
    return std::string(TztKerberosRealm::NtlmDomain()) + "\\" + TztKerberosRealm::UserName();
}

}  // namespace

TEST(ztHttpAuth, ARegisteredSchemeIsAskedFirst) {
    // The registry takes ownership, and nothing here removes the scheme again. Later tests are
    // unaffected because none of them sends a line naming it.
    TztHttpAuthorization::RegisterAuthorization(std::make_unique<TTestScheme>());
    // Basic stands first in the list, yet the new scheme answers: the order of the schemes
    // decides, not the order of the lines.
    const TResult mine = Authorize({"Basic realm=x", "X-Ratewell-Test"}, "u", "p");
    EXPECT_EQ(mine.Value, "X-Ratewell-Test u");
    EXPECT_TRUE(mine.StartNewConnection);
    // With no line of its own the test scheme yields an empty value, and Basic gets its turn.
    const TResult basic = Authorize({"Basic realm=x"}, "u", "p");
    EXPECT_EQ(basic.Value, "Basic dTpw");
}

TEST_F(ztHttpAuthGss, NegotiateIsPreferredToNtlmAndBasic) {
    // User and password are empty below, so the identity has to come from the ticket obtained
    // here.
    TztKerberosRealm::Instance().Kinit();
    const TztObject owner;
    const TResult result = Authorize({"NTLM", "Negotiate", "Basic realm=\"x\""}, "", "", &owner,
                                     "http://localhost:3128");
    ASSERT_TRUE(result.Produced);
    ASSERT_EQ(result.Value.rfind("Negotiate ", 0), 0u) << result.Value;
    EXPECT_TRUE(result.StartNewConnection);
    TztGssAcceptor acceptor("Negotiate");
    // Drops "Negotiate ", which is ten characters, and leaves the token.
    const TztGssAcceptor::TStep step = acceptor.Accept(result.Value.substr(10));
    // One token completes the exchange on the server's side, and the name it yields must be the
    // ticket's user and realm.
    EXPECT_TRUE(step.Done);
    EXPECT_EQ(acceptor.ClientName(),
              std::string(TztKerberosRealm::UserName()) + "@" + TztKerberosRealm::Realm());
}

TEST_F(ztHttpAuthGss, NtlmHandshakeRunsPerOwnerUntilComplete) {
    // Used directly rather than through the registry, so that the stored contexts can be counted.
    TztHttpNtlmAuthorization scheme;
    const auto url = Url("http://localhost:3128");
    const TztObject owner;
    const TztObject other;
    TztGssAcceptor acceptor("NTLM");

    // The first call for an owner opens a context and sends the opening message, which asks for a
    // new connection to carry the handshake.
    scheme.Authenticate(*url, "CONNECT", NtlmUser(), TztKerberosRealm::Password(),
                        *Lines({"Basic realm=x", "NTLM"}), &owner);
    ASSERT_EQ(scheme.AuthorizationValue().rfind("NTLM ", 0), 0u);
    EXPECT_TRUE(scheme.StartNewConnection());
    EXPECT_EQ(scheme.Contexts().size(), 1u);
    scheme.Authenticate(*url, "CONNECT", NtlmUser(), TztKerberosRealm::Password(), *Lines({"NTLM"}),
                        &other);
    // The second owner gets a context of its own instead of continuing the first one's.
    EXPECT_EQ(scheme.Contexts().size(), 2u);

    // AuthorizationValue holds the answer of the latest call, so this is the token made for other.
    // The challenge that comes back is then answered in owner's context. substr(5) drops "NTLM ".
    const TztGssAcceptor::TStep challenge = acceptor.Accept(scheme.AuthorizationValue().substr(5));
    ASSERT_FALSE(challenge.Done);
    ASSERT_FALSE(challenge.Token.empty());
    // The blanks around the line check that they do not end up in the token to be decoded.
    scheme.Authenticate(*url, "CONNECT", NtlmUser(), TztKerberosRealm::Password(),
                        *Lines({"  NTLM " + challenge.Token + "  "}), &owner);
    ASSERT_EQ(scheme.AuthorizationValue().rfind("NTLM ", 0), 0u);
    // NTLM authenticates the connection itself, so the final message has to travel on the one that
    // delivered the challenge.
    EXPECT_FALSE(scheme.StartNewConnection());
    EXPECT_EQ(scheme.Contexts().size(), 1u);  // the owner's context is complete and gone

    // The acceptor accepts the final message only if it was computed from its own challenge and
    // the right password.
    const TztGssAcceptor::TStep done = acceptor.Accept(scheme.AuthorizationValue().substr(5));
    EXPECT_TRUE(done.Done);
    EXPECT_EQ(acceptor.ClientName(), NtlmUser());
}

TEST_F(ztHttpAuthGss, FailuresPropagateWithTheirStatus) {
    const TztObject owner;
    const std::string user = NtlmUser();
    // Opens a handshake in the registry's NTLM scheme, so that the bad token below reaches an
    // existing context for the same owner. The password plays no part yet.
    ASSERT_EQ(Authorize({"NTLM"}, user, "pw", &owner).Value.rfind("NTLM ", 0), 0u);
    try {
        (void)Authorize({"NTLM " + GssBase64Encode("not an NTLM message")}, user, "pw", &owner);
        // Reached only if the call returns normally; the exception is caught by hand because its
        // code and text are both checked.
        ADD_FAILURE() << "no exception";
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), sspi::SEC_E_INVALID_TOKEN);
        // Only the start of the message is compared, since the GSS-API detail after it can differ
        // between library builds.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "The token supplied to the function is invalid (GSS-API: ", 0),
                  0u)
            << e.what();
    }
    // Text that is not Base64 fails in decoding, so the encoder's exception type arrives instead
    // of an SSPI status.
    EXPECT_THROW((void)Authorize({"NTLM not*base64"}, user, "pw", &owner), EztEncoderError);
    // The lock was released: the registry still answers.
    EXPECT_EQ(Authorize({"Basic"}, "u", "p").Value, "Basic dTpw");
}
