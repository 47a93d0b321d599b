/*
 * Drives the SSPI client against a real GSS-API acceptor and checks its identities, tokens, errors
 * and handles. One memory stream carries the tokens both ways: GenerateToken reads the server's
 * answer from it, leaves its own token there and returns true once the client is done. An empty
 * stream means a new exchange, so the tests fill or clear it between calls. Tests on the fixture
 * share one Kerberos realm, and those that depend on its ticket cache set the cache up first.
 */
#include <ratewell/tls/ztSspiAuth.h>

#include <ratewell/rtl/ztMemoryStream.h>
#include "tests/support/ztGssPeers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Written as the acceptor reports a mechanism, braces and spaces included, since the tests compare
// the text.
constexpr const char* Krb5Oid = "{ 1 2 840 113554 1 2 2 }";
constexpr const char* NtlmsspOid = "{ 1 3 6 1 4 1 311 2 2 10 }";

std::string Target() {
    return std::string("HTTP/") + TztKerberosRealm::ServiceHost();
}

// The token a step left: the bytes from the stream's position on.
std::string Bytes(TztMemoryStream& AStream) {
    return std::string(AStream.AsText().substr(static_cast<std::size_t>(AStream.Position())));
}

void SetBytes(TztMemoryStream& AStream, const std::string& ABytes) {
    AStream.Clear();
    AStream.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
    // Back to the start, because the token is what lies from the position on; at the end there
    // would be none.
    AStream.Seek(0, soBeginning);
}

struct TExchange {
    int ClientSteps = 0;
    std::string ClientName;
    std::string Mech;
};

// Runs an exchange between the client and a real acceptor until both are done; every client
// token goes through the acceptor, so a malformed one fails the exchange.
TExchange RunExchange(const std::string& APackage, TztAuthIdentity* AIdentity) {
    TztGssAcceptor acceptor(APackage);
    TztNtAuthClientSspi client;
    TztMemoryStream tokens;
    TExchange exchange;
    bool clientDone = false;
    bool serverDone = false;
    // With NTLM the client sends its first token, the acceptor answers with a challenge, and the
    // client's second token completes both sides: two steps. The limit of 5 keeps an exchange that
    // never settles from running forever.
    while (!(clientDone && serverDone) && exchange.ClientSteps < 5) {
        clientDone = client.GenerateToken(APackage, tokens, Target(), AIdentity);
        ++exchange.ClientSteps;
        const std::string token = Bytes(tokens);
        // A client that finishes on the acceptor's last token may have nothing more to send; the
        // checks after the loop tell that apart from an exchange that broke off.
        if (token.empty()) {
            break;
        }
        if (serverDone) {
            ADD_FAILURE() << "the client sent a token after the acceptor was done";
            break;
        }
        const TztGssAcceptor::TStep step = acceptor.Accept(GssBase64Encode(token));
        serverDone = step.Done;
        // Even an empty answer replaces the client's token, which must not come back to the client
        // as if the server had sent it.
        SetBytes(tokens, GssBase64Decode(step.Token));
        if (clientDone && !step.Token.empty()) {
            ADD_FAILURE() << "the acceptor answered a client that was done";
            break;
        }
        // Another call with an empty stream would start a fresh exchange instead of going on, so
        // the loop ends here.
        if (step.Token.empty()) {
            break;
        }
    }
    EXPECT_TRUE(clientDone);
    EXPECT_TRUE(serverDone);
    exchange.ClientName = acceptor.ClientName();
    exchange.Mech = acceptor.MechOid();
    return exchange;
}

class ztSspiAuthGss : public ::testing::Test {
protected:
    // Brings the realm up before the first test, since not every test asks for it by itself.
    static void SetUpTestSuite() { TztKerberosRealm::Instance(); }
};

}  // namespace

TEST(ztAuthIdentity, SplitsTheDomainAtTheFirstBackslashElseAtTheFirstSlash) {
    struct TCase {
        const char* Name;
        const char* Text;
        const char* Domain;
        const char* User;
    };
    // A backslash anywhere takes precedence over an earlier slash: EX/AMPLE\alice gives the domain
    // EX/AMPLE and the user alice. Without a separator the domain is empty and the whole text is
    // the user.
    const TCase cases[] = {
        {"backslash", "EXAMPLE\\alice", "EXAMPLE", "alice"},
        {"slash", "EXAMPLE/alice", "EXAMPLE", "alice"},
        {"neither", "alice@EXAMPLE.TEST", "", "alice@EXAMPLE.TEST"},
        {"backslash before a slash", "EXAMPLE\\al/ice", "EXAMPLE", "al/ice"},
        {"slash before a backslash", "EX/AMPLE\\alice", "EX/AMPLE", "alice"},
        {"leading separator", "\\alice", "", "alice"},
        {"trailing separator", "EXAMPLE\\", "EXAMPLE", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TztAuthIdentity identity(c.Text, "secret");
        EXPECT_EQ(identity.LogonDomain(), c.Domain);
        EXPECT_EQ(identity.LogonUser(), c.User);
        EXPECT_EQ(identity.LogonPassword(), "secret");
    }
}

TEST(ztAuthIdentity, RecordHoldsZeroTerminatedCopiesAndNullForEmptyStrings) {
    TztAuthIdentity identity("EXAMPLE\\alice", "");
    EXPECT_EQ(identity.IdentityRecord().User, nullptr);  // built on demand only
    const sspi::SEC_WINNT_AUTH_IDENTITY_A* record = identity.GetIdentityRecord();
    // The returned pointer is to the identity's own record, so it must not be used after the
    // object is gone.
    ASSERT_EQ(record, &identity.IdentityRecord());
    ASSERT_NE(record->User, nullptr);
    EXPECT_STREQ(record->User, "alice");
    EXPECT_EQ(record->UserLength, 5u);
    ASSERT_NE(record->Domain, nullptr);
    EXPECT_STREQ(record->Domain, "EXAMPLE");
    EXPECT_EQ(record->DomainLength, 7u);
    EXPECT_EQ(record->Password, nullptr);
    EXPECT_EQ(record->PasswordLength, 0u);
    EXPECT_EQ(record->Flags, sspi::SEC_WINNT_AUTH_IDENTITY_ANSI);
    EXPECT_NE(static_cast<const void*>(record->User), identity.LogonUser().data());

    // Clearing takes the record back to its unbuilt state but keeps the ANSI flag.
    identity.ClearIdentity();
    EXPECT_EQ(identity.IdentityRecord().User, nullptr);
    EXPECT_EQ(identity.IdentityRecord().Domain, nullptr);
    EXPECT_EQ(identity.IdentityRecord().UserLength, 0u);
    EXPECT_EQ(identity.IdentityRecord().Flags, sspi::SEC_WINNT_AUTH_IDENTITY_ANSI);

    TztAuthIdentity plain("bob", "pw");
    const sspi::SEC_WINNT_AUTH_IDENTITY_A* second = plain.GetIdentityRecord();
    EXPECT_EQ(second->Domain, nullptr);
    EXPECT_EQ(second->DomainLength, 0u);
    ASSERT_NE(second->Password, nullptr);
    EXPECT_EQ(std::strlen(second->Password), 2u);
    EXPECT_EQ(second->PasswordLength, 2u);
}

TEST_F(ztSspiAuthGss, ExchangesRunToCompletionAgainstTheAcceptor) {
    TztKerberosRealm& realm = TztKerberosRealm::Instance();
    struct TCase {
        const char* Name;
        const char* Package;
        bool Identity;
        bool TicketCache;
        std::string User;
        std::string Client;
        const char* Mech;
    };
    const std::string realmUser =
        std::string(TztKerberosRealm::UserName()) + "@" + TztKerberosRealm::Realm();
    const std::string ntlmUser =
        std::string(TztKerberosRealm::NtlmDomain()) + "\\" + TztKerberosRealm::UserName();
    // The acceptor must report realmUser for every Kerberos row, whether the identity is a bare
    // name, a full principal or has the domain ratewell.test; NTLM reports domain, backslash and
    // user. The ticket-cache row passes no identity.
    const TCase cases[] = {
        {"NTLM with an explicit identity", "NTLM", true, false, ntlmUser, ntlmUser, NtlmsspOid},
        {"Negotiate with the ticket cache", "Negotiate", false, true, {}, realmUser, Krb5Oid},
        {"Negotiate with an explicit identity and no ticket cache", "Negotiate", true, false,
         TztKerberosRealm::UserName(), realmUser, Krb5Oid},
        {"Negotiate with a principal name", "Negotiate", true, false, realmUser, realmUser,
         Krb5Oid},
        {"Negotiate with a domain that names the realm", "Negotiate", true, false,
         "ratewell.test\\" + std::string(TztKerberosRealm::UserName()), realmUser, Krb5Oid},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.TicketCache) {
            realm.Kinit();
        } else {
            // With the cache emptied, a ticket from an earlier case cannot stand in for the
            // explicit identity.
            realm.Kdestroy();
        }
        TztAuthIdentity identity(c.User, TztKerberosRealm::Password());
        const TExchange exchange = RunExchange(c.Package, c.Identity ? &identity : nullptr);
        EXPECT_EQ(exchange.ClientName, c.Client);
        EXPECT_EQ(exchange.Mech, c.Mech);
        EXPECT_GE(exchange.ClientSteps, 2);  // both mechanisms answer the server once
    }
}

TEST_F(ztSspiAuthGss, FailuresCarryThePlatformStatusAndTheGssReason) {
    // Tickets must be there for the Negotiate cases, which pass no identity and are meant to fail
    // on the target or on the bad token, not on missing credentials.
    TztKerberosRealm::Instance().Kinit();
    struct TCase {
        const char* Name;
        const char* Package;
        std::string User;  // empty: no identity (the ticket cache, the NTLMSSP user file)
        std::string Target;
        bool AnswerWithGarbage;  // the failure is in the second step, on a bad server token
        sspi::SECURITY_STATUS Status;
        const char* Text;
        const char* Reason;
    };
    // The user text of the first row is a single backslash: not empty, so an identity is passed,
    // but it splits into an empty domain and an empty user. The unknown service is HTTP/ without a
    // host.
    const TCase cases[] = {
        {"a user text without a user", "NTLM", "\\", Target(), false,
         sspi::SEC_E_UNKNOWN_CREDENTIALS,
         "The credentials supplied to the package were not recognized",
         "An invalid name was supplied"},
        {"an empty target",
         "Negotiate",
         {},
         "",
         false,
         sspi::SEC_E_TARGET_UNKNOWN,
         "The specified target is unknown or unreachable",
         "An invalid name was supplied"},
        {"a service the realm does not know",
         "Negotiate",
         {},
         "HTTP/",
         false,
         sspi::SEC_E_TARGET_UNKNOWN,
         "The specified target is unknown or unreachable",
         "not found in Kerberos database"},
        {"an NTLM server token that is no token",
         "NTLM",
         {},
         Target(),
         true,
         sspi::SEC_E_INVALID_TOKEN,
         "The token supplied to the function is invalid",
         "Invalid token was supplied"},
        {"a Negotiate server token that is no token",
         "Negotiate",
         {},
         Target(),
         true,
         sspi::SEC_E_INVALID_TOKEN,
         "The token supplied to the function is invalid",
         "Invalid token was supplied"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TztAuthIdentity identity(c.User, TztKerberosRealm::Password());
        TztAuthIdentity* const used = c.User.empty() ? nullptr : &identity;
        TztNtAuthClientSspi client;
        TztMemoryStream tokens;
        try {
            if (c.AnswerWithGarbage) {
                // The first step, on an empty stream, starts the exchange, so that the garbage is
                // then taken as the server's answer.
                EXPECT_FALSE(client.GenerateToken(c.Package, tokens, c.Target, used));
                // The escape \x03 ends at the g, which is no hex digit. As DER the two bytes
                // announce a sequence of 3 bytes, yet more follow.
                SetBytes(tokens, "\x30\x03garbage, not a token");
            }
            (void)client.GenerateToken(c.Package, tokens, c.Target, used);
            ADD_FAILURE() << "no exception";
        } catch (const EztSSPIError& e) {
            EXPECT_EQ(e.ErrorCode(), c.Status);
            const std::string message = e.what();
            // The message is the platform text, then the GSS-API reason in brackets; rfind with
            // position 0 tests for the prefix only.
            EXPECT_EQ(message.rfind(std::string(c.Text) + " (GSS-API: ", 0), 0u) << message;
            EXPECT_NE(message.find(c.Reason), std::string::npos) << message;
            EXPECT_EQ(message.back(), ')');
        }
    }
}

TEST_F(ztSspiAuthGss, APackageTheProviderDoesNotOfferIsNotFound) {
    ztplatform::SetSecurityPackageAvailable("NTLM", false);
    TztNtAuthClientSspi client;
    TztMemoryStream tokens;
    try {
        (void)client.GenerateToken("NTLM", tokens, Target(), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const EztSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), sspi::SEC_E_SECPKG_NOT_FOUND);
        EXPECT_STREQ(e.what(),
                     "The requested security package does not exist (the provider has "
                     "no package \"NTLM\")");
    }
    ztplatform::SetSecurityPackageAvailable("NTLM", true);
    // The same client works again, so the failed call left nothing behind that blocks it.
    EXPECT_FALSE(client.GenerateToken("NTLM", tokens, Target(), nullptr));
    EXPECT_GT(tokens.Size(), 0);
}

TEST_F(ztSspiAuthGss, AnEmptyTokenStartsAFreshExchange) {
    TztKerberosRealm::Instance().Kdestroy();
    TztAuthIdentity identity(
        std::string(TztKerberosRealm::NtlmDomain()) + "\\" + TztKerberosRealm::UserName(),
        TztKerberosRealm::Password());
    TztNtAuthClientSspi client;
    TztMemoryStream tokens;
    EXPECT_FALSE(client.GenerateToken("NTLM", tokens, Target(), &identity));
    const sspi::CtxtHandle abandoned = client.Context();
    {
        // The first exchange gets as far as the server's challenge and is then dropped.
        TztGssAcceptor first("NTLM");
        SetBytes(tokens, GssBase64Decode(first.Accept(GssBase64Encode(Bytes(tokens))).Token));
        // The client is done, but its last token never reaches the first acceptor.
        EXPECT_TRUE(client.GenerateToken("NTLM", tokens, Target(), &identity));
    }
    // The stream still holds that token; without clearing, the client would read it as a server
    // answer.
    tokens.Clear();
    EXPECT_FALSE(client.GenerateToken("NTLM", tokens, Target(), &identity));
    EXPECT_FALSE(client.Context().dwLower == abandoned.dwLower &&
                 client.Context().dwUpper == abandoned.dwUpper);
    // A second acceptor shows that the fresh token really opens an exchange: it answers with a
    // challenge and then accepts the client's next token.
    TztGssAcceptor second("NTLM");
    TztGssAcceptor::TStep step = second.Accept(GssBase64Encode(Bytes(tokens)));
    ASSERT_FALSE(step.Done);
    SetBytes(tokens, GssBase64Decode(step.Token));
    EXPECT_TRUE(client.GenerateToken("NTLM", tokens, Target(), &identity));
    step = second.Accept(GssBase64Encode(Bytes(tokens)));
    EXPECT_TRUE(step.Done);
    EXPECT_EQ(second.ClientName(),
              std::string(TztKerberosRealm::NtlmDomain()) + "\\" + TztKerberosRealm::UserName());
}

TEST_F(ztSspiAuthGss, FreeHandlesDropsContextAndCredentials) {
    TztKerberosRealm::Instance().Kinit();
    TztNtAuthClientSspi client;
    TztMemoryStream tokens;
    EXPECT_FALSE(client.GenerateToken("Negotiate", tokens, Target(), nullptr));
    EXPECT_GT(tokens.Size(), 0);
    // The token is left with the position at its start, ready to be read.
    EXPECT_EQ(tokens.Position(), 0);
    // Both handles must exist first, or the zero checks after FreeHandles would prove nothing.
    EXPECT_NE(client.Context().dwUpper, 0u);
    EXPECT_NE(client.Credentials().dwUpper, 0u);
    const sspi::CtxtHandle context = client.Context();
    client.FreeHandles();
    EXPECT_EQ(client.Context().dwLower, 0u);
    EXPECT_EQ(client.Credentials().dwLower, 0u);
    // Zeroed members alone would not prove the release, so the old handle is offered for deletion
    // once more and the provider must no longer know it. The call takes a pointer to a handle that
    // is not const, hence the copy.
    sspi::CtxtHandle stale = context;
    EXPECT_EQ(client.GetFunctionTable().DeleteSecurityContext(&stale), sspi::SEC_E_INVALID_HANDLE);
}
