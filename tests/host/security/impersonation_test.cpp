// Conformance of threads and impersonation: each thread acts as SYSTEM
// until told otherwise; SeCreateClientSecurity captures the identity a
// thread acts with at that moment; SeImpersonateClientEx makes a thread act
// with it until PsRevertToSelf.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "host/security/client_security.h"
#include "host/security/client_token.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "se.h"
#include "tests/support/status_assertions.h"

namespace host::security {
namespace {

// Drives capture, impersonation and revert through the Se and Ps routines and reads the outcome
// back with Current, IdentityOfThread and IdentityOfClientContext. The usual path is to capture
// inside an ActAs scope and use the context after that scope has ended, so a user seen later can
// come only from the context. A captured context is handed back with SeDeleteClientSecurity,
// because live tokens are counted. Death tests run the stopping statement in a child process, so
// the parent's context is unchanged and still needs deleting. The concurrency tests order their
// threads with promises, an atomic flag and joins.
SECURITY_QUALITY_OF_SERVICE Qos(SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation,
                                BOOLEAN tracking = SECURITY_STATIC_TRACKING)
{
    SECURITY_QUALITY_OF_SERVICE qos = {};
    qos.Length = sizeof(qos);
    qos.ImpersonationLevel = level;
    qos.ContextTrackingMode = tracking;
    qos.EffectiveOnly = FALSE;
    return qos;
}

// Captures the calling thread's identity into *context.
NTSTATUS CaptureCallingThread(SECURITY_CLIENT_CONTEXT* context)
{
    SECURITY_QUALITY_OF_SERVICE qos = Qos();
    return SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, context);
}

// Runs work on a thread of its own and returns its result. Without std::launch::async the library
// may defer the work to get(), which would run it on the calling thread and make the comparisons
// between threads meaningless. The future's destructor waits for the thread to end, so the thread
// is gone when the caller continues; the test of an exited thread relies on that.
template <typename Work>
auto OnNewThread(Work work)
{
    auto task = std::async(std::launch::async, work);
    return task.get();
}

// Fault injection is state shared by the tests, so it is cleared on both sides: a planned failure
// must not leak into the next test, and the test that expects a call count of exactly 1 must not
// see earlier calls.
class Impersonation : public ::testing::Test {
protected:
    void SetUp() override { fault::Reset(); }
    void TearDown() override { fault::Reset(); }
};

TEST_F(Impersonation, AHostThreadActsAsSystemUntilItActsAsSomeoneElse)
{
    EXPECT_EQ(System(), OnNewThread([] { return Current(); }));
    IdentityPtr user = User(1000, 1000);
    {
        ActAs client(user);
        EXPECT_EQ(user, Current());
        {
            IdentityPtr admin = Administrator(0, 0);
            ActAs nested(admin);
            EXPECT_EQ(admin, Current());
        }
        // Scopes nest: leaving the inner one brings back the identity of the enclosing scope, not
        // SYSTEM.
        EXPECT_EQ(user, Current());
        // Another thread is not affected.
        EXPECT_EQ(System(), OnNewThread([] { return Current(); }));
    }
    EXPECT_EQ(System(), Current());
}

TEST_F(Impersonation, PsGetCurrentThreadIsStablePerThreadAndDistinctAcrossThreads)
{
    PETHREAD mine = PsGetCurrentThread();
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(mine, PsGetCurrentThread());
    EXPECT_EQ(mine, CurrentThreadObject());
    // The thread behind this pointer has already ended, so the pointer is good for comparison
    // only.
    PETHREAD other = OnNewThread([] { return PsGetCurrentThread(); });
    EXPECT_NE(mine, other);
}

TEST_F(Impersonation, AWorkerImpersonatesTheIdentityCapturedOnTheClientThreadAndReverts)
{
    IdentityPtr user = User(1000, 1000, {}, "alice");
    SECURITY_CLIENT_CONTEXT context = {};
    {
        ActAs client(user);
        ASSERT_NT_SUCCESS(CaptureCallingThread(&context));
    }
    ASSERT_NE(nullptr, context.ClientToken);
    EXPECT_EQ(user, IdentityOfClientContext(&context));

    // The capture is a snapshot: the client thread has stopped acting as the
    // user, and the context still holds the user.
    EXPECT_EQ(System(), Current());
    // The worker records what it sees and the test thread compares it afterwards. Inside the
    // lambda only EXPECT macros fit, since the ASSERT ones return without a value and this lambda
    // returns a vector.
    auto seen = OnNewThread([&context] {
        std::vector<IdentityPtr> identities;
        identities.push_back(Current());
        EXPECT_FALSE(Impersonating());
        // NULL stands for the calling thread, here the worker.
        EXPECT_NT_SUCCESS(SeImpersonateClientEx(&context, NULL));
        identities.push_back(Current());
        EXPECT_TRUE(Impersonating());
        PsRevertToSelf();
        identities.push_back(Current());
        EXPECT_FALSE(Impersonating());
        return identities;
    });
    // Must be an ASSERT: the lines below index the vector.
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(System(), seen[0]);
    EXPECT_EQ(user, seen[1]);
    EXPECT_EQ(System(), seen[2]);
    SeDeleteClientSecurity(&context);
    EXPECT_EQ(nullptr, context.ClientToken);
}

TEST_F(Impersonation, ImpersonationOverridesTheThreadsOwnIdentityAndCaptureSeesIt)
{
    IdentityPtr user = User(1000, 1000);
    IdentityPtr other = User(2000, 2000);
    SECURITY_CLIENT_CONTEXT userContext = {};
    {
        ActAs client(user);
        ASSERT_NT_SUCCESS(CaptureCallingThread(&userContext));
    }
    // Gives the thread an identity of its own other than SYSTEM, so that the revert below shows
    // which layer it removes: the impersonation goes and this one stays.
    ActAs self(other);
    ASSERT_NT_SUCCESS(SeImpersonateClientEx(&userContext, NULL));
    EXPECT_EQ(user, Current());
    // A capture on an impersonating thread takes the impersonated identity.
    SECURITY_CLIENT_CONTEXT captured = {};
    ASSERT_NT_SUCCESS(CaptureCallingThread(&captured));
    EXPECT_EQ(user, IdentityOfClientContext(&captured));
    PsRevertToSelf();
    EXPECT_EQ(other, Current());
    SECURITY_CLIENT_CONTEXT afterRevert = {};
    ASSERT_NT_SUCCESS(CaptureCallingThread(&afterRevert));
    EXPECT_EQ(other, IdentityOfClientContext(&afterRevert));
    SeDeleteClientSecurity(&afterRevert);
    SeDeleteClientSecurity(&captured);
    SeDeleteClientSecurity(&userContext);
}

TEST_F(Impersonation, TheContextRecordsTheQualityOfServiceAndSession)
{
    // Values that differ from the Qos defaults, so a context filled with defaults or left zeroed
    // would fail the checks below.
    SECURITY_QUALITY_OF_SERVICE qos = Qos(SecurityDelegation, SECURITY_DYNAMIC_TRACKING);
    qos.EffectiveOnly = TRUE;
    SECURITY_CLIENT_CONTEXT context = {};
    ASSERT_NT_SUCCESS(SeCreateClientSecurity(PsGetCurrentThread(), &qos, TRUE, &context));
    EXPECT_EQ(SecurityDelegation, context.SecurityQos.ImpersonationLevel);
    EXPECT_EQ(sizeof(qos), context.SecurityQos.Length);
    EXPECT_EQ(TRUE, context.DirectlyAccessClientToken);
    EXPECT_EQ(TRUE, context.DirectAccessEffectiveOnly);
    EXPECT_EQ(TRUE, context.ServerIsRemote);
    SeDeleteClientSecurity(&context);
}

// A captured client that is never released stays counted: the host's own
// set of live tokens keeps it reachable, so only this count (which the
// leftovers check reports) can tell.
TEST_F(Impersonation, ACapturedClientIsCountedUntilItsContextIsDeleted)
{
    // The counts are taken relative to this value, so tokens already alive do not disturb the
    // test. Starting from 0, the expected counts are 2, 1 and 0.
    const std::size_t before = LiveClientTokenCount();
    SECURITY_CLIENT_CONTEXT first = {};
    SECURITY_CLIENT_CONTEXT second = {};
    ASSERT_NT_SUCCESS(CaptureCallingThread(&first));
    ASSERT_NT_SUCCESS(CaptureCallingThread(&second));
    EXPECT_EQ(before + 2, LiveClientTokenCount());
    SeDeleteClientSecurity(&first);
    EXPECT_EQ(before + 1, LiveClientTokenCount());
    SeDeleteClientSecurity(&second);
    EXPECT_EQ(before, LiveClientTokenCount());
}

TEST_F(Impersonation, AnImpersonationOutlivesTheDeletedContext)
{
    IdentityPtr user = User(1000, 1000);
    SECURITY_CLIENT_CONTEXT context = {};
    {
        ActAs client(user);
        ASSERT_NT_SUCCESS(CaptureCallingThread(&context));
    }
    ASSERT_NT_SUCCESS(SeImpersonateClientEx(&context, NULL));
    // Deleted while the impersonation is in force: the thread's identity must not depend on the
    // context or its token any longer.
    SeDeleteClientSecurity(&context);
    EXPECT_EQ(user, Current());
    PsRevertToSelf();
    EXPECT_EQ(System(), Current());
}

TEST_F(Impersonation, RefusesAnUnknownImpersonationLevel)
{
    SECURITY_QUALITY_OF_SERVICE qos = Qos();
    const int unknownLevel = 7;  // a number that is none of the enumerators
    static_assert(sizeof(unknownLevel) == sizeof(qos.ImpersonationLevel));
    // The bytes are copied because converting 7 to an enumeration whose values run from 0 to 3 is
    // undefined behaviour in C++. The assertion above ensures that the copy fills the field
    // exactly.
    std::memcpy(&qos.ImpersonationLevel, &unknownLevel, sizeof(unknownLevel));
    SECURITY_CLIENT_CONTEXT context = {};
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &context));
    EXPECT_EQ(nullptr, context.ClientToken);
}

TEST_F(Impersonation, InjectedFailuresReturnTheirStatusAndCaptureNothing)
{
    SECURITY_CLIENT_CONTEXT context = {};
    // Only the first call fails, so the second capture, further down, succeeds without a reset.
    fault::FailOnCall("SeCreateClientSecurity", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, CaptureCallingThread(&context));
    EXPECT_EQ(nullptr, context.ClientToken);

    IdentityPtr user = User(1000, 1000);
    {
        ActAs client(user);
        ASSERT_NT_SUCCESS(CaptureCallingThread(&context));
    }
    fault::FailOnCall("SeImpersonateClientEx", 1, STATUS_ACCESS_DENIED);
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, SeImpersonateClientEx(&context, NULL));
    // A failed impersonation must leave the thread as it was, neither acting as the user nor
    // marked as impersonating.
    EXPECT_EQ(System(), Current());
    EXPECT_FALSE(Impersonating());
    SeDeleteClientSecurity(&context);
    // One deletion for two capture attempts: the failed one left no token to release.
    EXPECT_EQ(1u, fault::CallCount("SeDeleteClientSecurity"));
}

using ImpersonationDeathTest = Impersonation;

TEST_F(ImpersonationDeathTest, DeletingAContextTwiceStops)
{
    SECURITY_CLIENT_CONTEXT context = {};
    ASSERT_NT_SUCCESS(CaptureCallingThread(&context));
    // Deletion clears ClientToken in the structure it is given. The copy keeps the old pointer, so
    // the checks below cover both a stale token and a null one.
    SECURITY_CLIENT_CONTEXT copy = context;
    SeDeleteClientSecurity(&context);
    EXPECT_DEATH(SeDeleteClientSecurity(&copy), "STOP 0x000000C4.*no live client token");
    EXPECT_DEATH(SeDeleteClientSecurity(&context), "STOP 0x000000C4");
    EXPECT_DEATH(SeImpersonateClientEx(&copy, NULL), "STOP 0x000000C4");
}

TEST_F(ImpersonationDeathTest, CapturingAThreadThatHasExitedStops)
{
    PETHREAD gone = OnNewThread([] { return PsGetCurrentThread(); });
    SECURITY_QUALITY_OF_SERVICE qos = Qos();
    SECURITY_CLIENT_CONTEXT context = {};
    EXPECT_DEATH(SeCreateClientSecurity(gone, &qos, FALSE, &context), "STOP 0x000000C4.*no living thread");
}

TEST_F(ImpersonationDeathTest, ImpersonatingAnIdentificationLevelClientIsOutsideTheSubset)
{
    SECURITY_QUALITY_OF_SERVICE qos = Qos(SecurityIdentification);
    SECURITY_CLIENT_CONTEXT context = {};
    // Capturing at this level is allowed; it is the later impersonation that stops.
    ASSERT_NT_SUCCESS(SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &context));
    EXPECT_DEATH(SeImpersonateClientEx(&context, NULL), "STOP 0x484F5354.*SeImpersonateClientEx");
    SeDeleteClientSecurity(&context);
}

TEST_F(ImpersonationDeathTest, PassiveLevelRoutinesStopAtDispatchLevel)
{
    SECURITY_CLIENT_CONTEXT context = {};
    ASSERT_NT_SUCCESS(CaptureCallingThread(&context));
    // The IRQL is raised inside the death statement, so it is raised in the child alone and the
    // parent stays at PASSIVE_LEVEL.
    EXPECT_DEATH(
        {
            IrqlScope raised(DISPATCH_LEVEL);
            SeImpersonateClientEx(&context, NULL);
        },
        "STOP 0x0000000A.*SeImpersonateClientEx");
    EXPECT_DEATH(
        {
            IrqlScope raised(DISPATCH_LEVEL);
            CaptureCallingThread(&context);
        },
        "STOP 0x0000000A.*SeCreateClientSecurity");
    EXPECT_DEATH(
        {
            IrqlScope raised(DISPATCH_LEVEL);
            PsRevertToSelf();
        },
        "STOP 0x0000000A.*PsRevertToSelf");
    // A request's cleanup may release the context where it completes the request.
    {
        IrqlScope raised(DISPATCH_LEVEL);
        EXPECT_NE(nullptr, PsGetCurrentThread());
        SeDeleteClientSecurity(&context);
    }
    EXPECT_EQ(nullptr, context.ClientToken);
}

// Several threads at once.
TEST(ImpersonationConcurrency, AServerMakesAnotherThreadImpersonateTheClient)
{
    IdentityPtr user = User(1000, 1000);
    SECURITY_CLIENT_CONTEXT context = {};
    {
        ActAs client(user);
        ASSERT_NT_SUCCESS(CaptureCallingThread(&context));
    }
    // The promises enforce one order: the worker publishes its thread object, the server
    // impersonates on its behalf, the worker checks and reverts, the server checks, and the worker
    // exits.
    std::promise<PETHREAD> workerThread;
    std::promise<void> impersonated;
    std::promise<void> reverted;
    std::promise<void> checked;
    std::thread worker([&] {
        workerThread.set_value(PsGetCurrentThread());
        impersonated.get_future().wait();
        EXPECT_EQ(user, Current());
        PsRevertToSelf();
        EXPECT_EQ(System(), Current());
        reverted.set_value();
        // Keeps the worker alive while the server looks at it. Had it exited, IdentityOfThread
        // would give null instead of SYSTEM.
        checked.get_future().wait();
    });
    PETHREAD target = workerThread.get_future().get();
    ASSERT_NT_SUCCESS(SeImpersonateClientEx(&context, target));
    EXPECT_EQ(user, IdentityOfThread(target));
    EXPECT_EQ(System(), Current());  // the server itself is unaffected
    impersonated.set_value();
    reverted.get_future().wait();
    EXPECT_EQ(System(), IdentityOfThread(target));
    checked.set_value();
    worker.join();
    EXPECT_EQ(nullptr, IdentityOfThread(target));  // no living thread has it now
    SeDeleteClientSecurity(&context);
}

TEST(ImpersonationConcurrency, CapturingAThreadWhileItChangesIdentitySeesOneOrTheOther)
{
    IdentityPtr first = User(1000, 1000);
    IdentityPtr second = User(2000, 2000);
    std::atomic<bool> stop{false};
    std::promise<PETHREAD> clientThread;
    std::thread client([&] {
        // Must come before the pointer is published; otherwise a capture could find the thread
        // still acting as SYSTEM, which is neither of the two expected identities.
        ActAs base(first);
        clientThread.set_value(PsGetCurrentThread());
        while (!stop.load()) {
            // Each pass switches to second and, as the scope closes at once, back to first, so
            // captures keep meeting both changes.
            ActAs other(second);
        }
    });
    PETHREAD target = clientThread.get_future().get();
    SECURITY_QUALITY_OF_SERVICE qos = Qos();
    for (int i = 0; i < 2000; ++i) {
        SECURITY_CLIENT_CONTEXT context = {};
        ASSERT_NT_SUCCESS(SeCreateClientSecurity(target, &qos, FALSE, &context));
        IdentityPtr captured = IdentityOfClientContext(&context);
        EXPECT_TRUE(captured == first || captured == second);
        SeDeleteClientSecurity(&context);
    }
    // Set only after the last capture, because capturing a thread that has exited stops the host.
    stop.store(true);
    client.join();
}

TEST(ImpersonationConcurrency, ThreadsImpersonatingDifferentClientsSeeOnlyTheirOwn)
{
    constexpr int kThreads = 8;
    std::vector<IdentityPtr> users;
    // Sized up front: the threads use the elements by reference, so the vector must not grow while
    // they run.
    std::vector<SECURITY_CLIENT_CONTEXT> contexts(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        users.push_back(User(1000 + i, 1000 + i));
        // Ends with each pass, so the captures do not nest. The users get the ids 1000 to 1007.
        ActAs client(users.back());
        ASSERT_NT_SUCCESS(CaptureCallingThread(&contexts[i]));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it; the vectors are
        // shared by reference, and each thread uses only its own element.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 500; ++round) {
                // A failed ASSERT in here leaves the lambda and so ends this thread's rounds, not
                // the whole test.
                ASSERT_NT_SUCCESS(SeImpersonateClientEx(&contexts[i], NULL));
                ASSERT_EQ(users[i], Current());
                PsRevertToSelf();
                ASSERT_EQ(System(), Current());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Runs after all the joins, since a thread may use its context until its last round.
    for (SECURITY_CLIENT_CONTEXT& context : contexts) {
        SeDeleteClientSecurity(&context);
    }
}

}  // namespace
}  // namespace host::security
