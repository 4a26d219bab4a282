// The in-process server as a host sees it: the class object, its cache and
// the module's lock count (through DllCanUnloadNow), stand-alone and
// aggregated Controller objects, and what happens when memory runs out.

#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>

#include "AllocationFailure.h"
#include "ModuleTestSupport.h"
#include "OuterObject.h"
#include "TestSupport.h"
#include "UploadController/UploadStream.h"

namespace {

using ModuleTest::LoadedModule;

using CountingOuter = TestSupport::OuterObject;

// The identity of an object: its IUnknown, compared by address.
IUnknown* Identity(IUnknown* object) {
    // The pointer starts null, so a failed query returns null instead of an indeterminate address.
    IUnknown* unknown = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // The reference is given back at once: the result is an address to compare, not a reference to
    // keep, and it means something only while somebody else holds the object.
    if (unknown != nullptr) unknown->Release();
    return unknown;
}

// Put into an out pointer before a call that is expected to fail. Finding null there afterwards
// proves that the callee wrote it, which a variable that began as null could not show. It is
// compared, never dereferenced.
void* const kSentinel = reinterpret_cast<void*>(0x1234);

// Google Test builds a new fixture for every test, so each one begins with its own folder and its
// own LoadedModule. dir_ has to stand before module_: the path of module_ is taken from it, and
// members are destroyed in reverse order, so the module goes before the folder does.
class ModuleServerTest : public ::testing::Test {
protected:
    TestSupport::TempDir dir_;
    LoadedModule module_{dir_.path() / "module"};
};

// S_OK means that the module may go, S_FALSE that something still holds it. A fresh module answers
// S_OK, which is the zero point for the lock checks of the other tests.
TEST_F(ModuleServerTest, MayUnloadRightAfterLoad) {
    ASSERT_TRUE(module_.IsLoaded());
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// Two client references are taken and given back one by one. With two or one outstanding the
// answer is S_FALSE, with none it is S_OK, although the module still keeps its own reference in
// the cache. Were that one counted too, the module could never be unloaded after its first
// request.
TEST_F(ModuleServerTest, EveryRequestGetsTheCachedClassObjectAndOnlyClientReferencesHoldTheModule) {
    IUnknown* first = nullptr;
    IClassFactory* second = nullptr;
    ASSERT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IUnknown, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IClassFactory, reinterpret_cast<void**>(&second)), S_OK);
    // Kept as a bare address past the release of both references, to be compared with the object
    // that the later request hands out.
    IUnknown* identity = Identity(first);
    EXPECT_EQ(identity, Identity(second));
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);

    first->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    second->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);

    // The module kept it: the next request hands out the same object.
    IUnknown* again = nullptr;
    ASSERT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(Identity(again), identity);
    again->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// One row of an interface table: the identifier to ask for, the result it must give, and a name
// that SCOPED_TRACE adds to a failure message. The row points to the IID constant instead of
// copying it.
struct InterfaceCase {
    const char* name;
    const IID* iid;
    HRESULT expected;
};

// Every row is asked twice, through DllGetClassObject and through QueryInterface on the class
// object, and both ways must give the same answer.
const InterfaceCase kClassObjectInterfaces[] = {
    {"IUnknown", &IID_IUnknown, S_OK},
    {"IClassFactory", &IID_IClassFactory, S_OK},
    {"IDispatch", &IID_IDispatch, E_NOINTERFACE},
    {"IUploadStream", &IID_IUploadStream, E_NOINTERFACE},
    {"IStream", &IID_IStream, E_NOINTERFACE},
};

TEST_F(ModuleServerTest, ClassObjectAnswersIUnknownAndIClassFactoryOnly) {
    // Held through the whole loop, so that the QueryInterface calls have an object to work on and
    // every successful answer can be compared with one identity.
    IUnknown* held = nullptr;
    ASSERT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IUnknown, reinterpret_cast<void**>(&held)), S_OK);
    for (const auto& c : kClassObjectInterfaces) {
        SCOPED_TRACE(c.name);
        void* object = kSentinel;
        EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, *c.iid, &object), c.expected);
        if (c.expected == S_OK) {
            // A fatal check, because the next lines call through the pointer.
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(Identity(static_cast<IUnknown*>(object)), Identity(held));
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
        // Set again because the call above has overwritten it; otherwise a null left by that call
        // could pass for one written by QueryInterface.
        object = kSentinel;
        EXPECT_EQ(held->QueryInterface(*c.iid, &object), c.expected);
        if (c.expected == S_OK)
            static_cast<IUnknown*>(object)->Release();
        else
            EXPECT_EQ(object, nullptr);
    }
    held->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// The interface is refused by the class object, not by the module's class check, so the object
// exists by then. The refusal must hand out no reference, which the S_OK from DllCanUnloadNow
// shows, and later requests must share one object.
TEST_F(ModuleServerTest, RefusedInterfaceStillCachesTheClassObject) {
    void* object = kSentinel;
    EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IDispatch, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);

    IClassFactory* a = module_.ClassFactory();
    ASSERT_NE(a, nullptr);
    IUnknown* identity = Identity(a);
    // Released before the second request, so that between the two no client holds the class object
    // and just the cache keeps it alive.
    a->Release();
    IClassFactory* b = module_.ClassFactory();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Identity(b), identity);
    b->Release();
}

TEST_F(ModuleServerTest, OtherClassesAreNotAvailable) {
    GUID nearlyController = CLSID_Controller;
    // Flips the lowest bit of the last byte. A comparison that covered only the leading fields of
    // the GUID would take this for the Controller class.
    nearlyController.Data4[7] ^= 0x01;  // every byte counts
    // Besides the near miss, the list has an interface identifier used as a class identifier:
    // being known to the module in another role does not make it a class.
    const GUID others[] = {GUID{}, IID_IUploadStream, nearlyController};
    for (const GUID& clsid : others) {
        SCOPED_TRACE(ModuleTest::GuidText(clsid));
        void* object = kSentinel;
        EXPECT_EQ(module_.DllGetClassObject(clsid, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleServerTest, NullOutPointersAreRefused) {
    EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IClassFactory, nullptr), E_POINTER);
    // The class is wrong here as well, yet the answer is E_POINTER and not
    // CLASS_E_CLASSNOTAVAILABLE: the null check comes before the class is looked at.
    EXPECT_EQ(module_.DllGetClassObject(IID_IUploadStream, IID_IClassFactory, nullptr), E_POINTER);
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUploadStream, nullptr), E_POINTER);
    CountingOuter outer;
    // The same refusal on the aggregating path, with the one interface that an outer object may
    // ask for, so nothing but the null pointer can be the reason.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, nullptr), E_POINTER);

    IUploadStream* stream = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    EXPECT_EQ(stream->QueryInterface(IID_IUploadStream, nullptr), E_POINTER);
    stream->Release();
    factory->Release();
    // No refused call may leave a lock behind. The successful creation in between has been
    // released, so the count must be back at zero.
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// Locks belong to the module and not to the factory reference they were made through: two are
// taken here, and each is undone through a factory requested later. The count of locks goes 2, 1,
// 0 and the answers are S_FALSE, S_FALSE, S_OK.
TEST_F(ModuleServerTest, LockServerHoldsTheModuleUntilUnlocked) {
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // If the flag were compared with TRUE, this would add no lock, and the first unlock below
    // would already free the module and fail the second S_FALSE check.
    EXPECT_EQ(factory->LockServer(7), S_OK);  // any non-zero flag locks
    // A factory reference holds the module by itself, so it has to be gone before each check for
    // the answer to depend on the locks alone.
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);

    factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);

    factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// What a Controller object answers. IClassFactory is refused here although the class object grants
// it: the two are separate objects with separate identities.
const InterfaceCase kObjectInterfaces[] = {
    {"IUnknown", &IID_IUnknown, S_OK},
    {"IUploadStream", &IID_IUploadStream, S_OK},
    {"IDispatch", &IID_IDispatch, E_NOINTERFACE},
    {"IClassFactory", &IID_IClassFactory, E_NOINTERFACE},
    {"IStream", &IID_IStream, E_NOINTERFACE},
};

TEST_F(ModuleServerTest, StandaloneControllerHoldsTheModuleForItsLife) {
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    IUploadStream* stream = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    // With the factory released, the S_FALSE that follows can only come from the stream object.
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);

    for (const auto& c : kObjectInterfaces) {
        SCOPED_TRACE(c.name);
        void* object = kSentinel;
        EXPECT_EQ(stream->QueryInterface(*c.iid, &object), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(Identity(static_cast<IUnknown*>(object)), Identity(stream));
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // One plain count for the whole object.
    EXPECT_EQ(stream->AddRef(), 2u);
    EXPECT_EQ(stream->Release(), 1u);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(stream->Release(), 0u);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// COM lets an outer object ask for nothing but IUnknown at creation, since it needs the inner
// object's own, non-forwarding IUnknown to control its life. IUploadStream is refused too,
// although the object has it.
TEST_F(ModuleServerTest, AnOuterObjectMayAskOnlyForIUnknown) {
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    CountingOuter outer;
    for (const IID* iid : {&IID_IUploadStream, &IID_IDispatch, &IID_IClassFactory}) {
        void* object = kSentinel;
        EXPECT_EQ(factory->CreateInstance(&outer, *iid, &object), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(object, nullptr);
    }
    // The sum is zero only if none of the three counters moved: the request is turned down without
    // a single call to the outer object.
    EXPECT_EQ(outer.queries + outer.addRefs + outer.releases, 0);
    factory->Release();
    // Nothing was made: nothing holds the module.
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// An aggregated object has two sides. Its inner unknown keeps a count of its own and decides its
// life; its IUploadStream passes AddRef, Release and QueryInterface to the outer object. The
// counters of CountingOuter show which side took each call.
TEST_F(ModuleServerTest, AggregatedControllerForwardsItsIUnknownCallsToTheOuterObject) {
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    CountingOuter outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    ASSERT_NE(inner, nullptr);
    // The outer object needs this pointer to answer for interfaces it does not have itself, as the
    // query for IUploadStream through it does further down.
    outer.inner = inner;
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    // The new object must not count a reference on its outer object. The outer one owns the inner,
    // so a reference back would make a cycle in which neither is ever destroyed.
    EXPECT_EQ(outer.addRefs, 0);

    // The inner unknown is the object's own, with its own count.
    IUnknown* innerAgain = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)), S_OK);
    EXPECT_EQ(innerAgain, inner);
    // One left, the reference from the creation: the query raised the inner count to two, and this
    // release took it back without touching the outer counters.
    EXPECT_EQ(innerAgain->Release(), 1u);
    EXPECT_EQ(outer.addRefs, 0);
    EXPECT_EQ(outer.releases, 0);

    // IUploadStream from the inner unknown counts on the outer object...
    IUploadStream* stream = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUploadStream, reinterpret_cast<void**>(&stream)), S_OK);
    EXPECT_EQ(outer.addRefs, 1);
    ULONG counted = stream->AddRef();
    // AddRef on the stream returns the outer object's count. That starts at 1, the query made it 2
    // and this call makes it 3, whereas the inner count is still 1.
    EXPECT_EQ(counted, static_cast<ULONG>(outer.count));
    EXPECT_EQ(outer.addRefs, 2);
    stream->Release();
    EXPECT_EQ(outer.releases, 1);

    // ... and asks it for interfaces: the outer object's identity and answers.
    IUnknown* identity = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    void* refused = kSentinel;
    EXPECT_EQ(stream->QueryInterface(IID_IDispatch, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    // Two queries, for IUnknown and IDispatch, both made through the stream. The earlier ones on
    // the inner unknown were answered there and did not reach the outer object.
    EXPECT_EQ(outer.queries, 2);

    // The outer object hands out the inner IUploadStream in turn.
    IUploadStream* viaOuter = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IUploadStream, reinterpret_cast<void**>(&viaOuter)), S_OK);
    EXPECT_EQ(viaOuter, stream);
    viaOuter->Release();

    // The stream goes before the inner unknown. Its references are counted on the outer object and
    // do not keep the inner one alive, so a release after the inner object's end would call into
    // freed memory.
    stream->Release();
    EXPECT_EQ(outer.count, 1u);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
    // Unchanged after the destruction: the dying object gives back no reference, since it never
    // took one.
    EXPECT_EQ(outer.count, 1u);
}

// Here the object is created first and then refuses the interface. Nobody has received a pointer
// to it, so the factory must drop it itself, or the object and its hold on the module would stay
// for good.
TEST_F(ModuleServerTest, MissingInterfaceDestroysTheNewObjectAndGivesItsLockBack) {
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    for (const IID* iid : {&IID_IDispatch, &IID_IClassFactory}) {
        void* object = kSentinel;
        EXPECT_EQ(factory->CreateInstance(nullptr, *iid, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);
    }
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleServerTest, NoMemoryForTheClassObjectLeavesTheCacheEmpty) {
    void* object = kSentinel;
    {
        // The argument is the number of allocations that still succeed, so 0 fails the very first
        // one. The block ends the failing before the checks below, which may allocate themselves.
        TestSupport::ScopedAllocationFailure failure(0);
        EXPECT_EQ(module_.DllGetClassObject(CLSID_Controller, IID_IClassFactory, &object), E_OUTOFMEMORY);
    }
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);

    // The next request makes it.
    IClassFactory* factory = module_.ClassFactory();
    ASSERT_NE(factory, nullptr);
    factory->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

TEST_F(ModuleServerTest, NoMemoryForAControllerLeavesNoLockTaken) {
    // The two ways of creation differ in the outer pointer and in the interface asked for, so each
    // is run through the whole series of failures.
    struct Case {
        const char* name;
        bool aggregated;
    };
    for (const Case& c : {Case{"stand-alone", false}, Case{"aggregated", true}}) {
        SCOPED_TRACE(c.name);
        bool made = false;
        // Counted to prove that the failures reached the creation at all. Without it, a first
        // round that succeeded would pass as a full test.
        int failures = 0;
        // Fail each allocation of the creation in turn, until one passes.
        for (std::size_t passing = 0; passing < 64 && !made; ++passing) {
            SCOPED_TRACE(passing);
            // Fetched before the failures begin, so that they strike the creation of the
            // Controller and not that of the class object.
            IClassFactory* factory = module_.ClassFactory();
            ASSERT_NE(factory, nullptr);
            CountingOuter outer;
            void* object = kSentinel;
            HRESULT hr;
            {
                TestSupport::ScopedAllocationFailure failure(passing);
                hr = factory->CreateInstance(c.aggregated ? &outer : nullptr,
                                             c.aggregated ? IID_IUnknown : IID_IUploadStream, &object);
            }
            if (hr == S_OK) {
                made = true;
                // In the aggregated case this is the inner unknown, whose release destroys the
                // object without going through the outer one.
                static_cast<IUnknown*>(object)->Release();
            } else {
                ++failures;
                EXPECT_EQ(hr, E_OUTOFMEMORY);
                EXPECT_EQ(object, nullptr);
            }
            factory->Release();
            EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
        }
        EXPECT_TRUE(made);
        EXPECT_GT(failures, 0);
    }
}

// Every entry point with one of its allocations failed: a failure code and
// no exception, and once the allocations all pass, what it gives when
// nothing fails. Registration allocates thousands of times, each run writes
// the registry to disk: the first allocations are failed one by one, then
// ever sparser ones.
TEST(ModuleEntryPointShield, AFailedAllocationGivesAFailureCodeAndNoException) {
    // call is a plain function pointer, which works because the lambdas below capture nothing.
    // registeredBefore gives DllUnregisterServer entries to remove; without them most of its work
    // would not be reached.
    struct Case {
        const char* name;
        bool registeredBefore;
        HRESULT (*call)(const LoadedModule& module);
    };
    const Case cases[] = {
        {"DllGetClassObject", false,
         [](const LoadedModule& module) {
             void* object = kSentinel;
             const HRESULT hr = module.DllGetClassObject(CLSID_Controller, IID_IClassFactory, &object);
             if (FAILED(hr)) {
                 EXPECT_EQ(object, nullptr);
             } else {
                 static_cast<IUnknown*>(object)->Release();
             }
             return hr;
         }},
        {"DllCanUnloadNow", false, [](const LoadedModule& module) { return module.DllCanUnloadNow(); }},
        {"DllRegisterServer", false, [](const LoadedModule& module) { return module.DllRegisterServer(); }},
        {"DllUnregisterServer", true, [](const LoadedModule& module) { return module.DllUnregisterServer(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool whole = false;
        // The steps are 0, 1, 2 and so on to 32, then a quarter more each time: 40, 50, 62, 77.
        // The loop ends with the first round in which no allocation was failed.
        for (std::size_t passing = 0; !whole; passing = passing < 32 ? passing + 1 : passing + passing / 4) {
            SCOPED_TRACE(passing);
            ASSERT_LT(passing, 100000u) << "the entry point never stops allocating";
            // New in every round, because a call cut short may leave a half-written registry that
            // would change the next round. The order matters as well: the variable names a path in
            // the folder and is set before the module is loaded, and all three are undone in
            // reverse.
            TestSupport::TempDir dir;
            TestSupport::ScopedEnv registry("ZODEZAZO_REGISTRY", (dir.path() / "registry").string());
            LoadedModule module(dir.path() / "module");
            if (c.registeredBefore) {
                // Done before the failures are armed, so that the preparation does not use up the
                // allocations meant for the call under test.
                ASSERT_EQ(module.DllRegisterServer(), S_OK);
            }
            HRESULT hr = E_UNEXPECTED;
            TestSupport::FailAllocationAfter(passing);
            EXPECT_NO_THROW(hr = c.call(module));
            // Tells whether an allocation was really failed. If none was, the call ran undisturbed
            // and must give S_OK. It comes straight after the call so that later allocations of
            // the test are left alone.
            whole = !TestSupport::StopFailingAllocations();
            if (whole) {
                EXPECT_EQ(hr, S_OK);
            } else {
                // S_OK is allowed, as a call may get by without the failed allocation. What is
                // ruled out is any other success code: S_FALSE, say, would claim that the module
                // is in use.
                EXPECT_TRUE(hr == S_OK || FAILED(hr)) << std::hex << hr;
            }
        }
    }
}

TEST_F(ModuleServerTest, ConcurrentFirstRequestsMakeOneClassObject) {
    constexpr int kThreads = 8;
    // Sized before the threads start and never resized. Each thread writes only to its own
    // element, so no lock is needed, and join makes the results visible to this thread.
    std::vector<IUnknown*> got(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_UNEXPECTED);
    // A starting gate: every thread counts itself in and then spins until all eight are there, so
    // that the first requests fall together as closely as possible. Threads let go one by one
    // would mostly find the cache filled already.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            results[i] = module_.DllGetClassObject(CLSID_Controller, IID_IUnknown, reinterpret_cast<void**>(&got[i]));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(results[i], S_OK);
        // If two threads had each made a class object and kept it, their pointers would differ.
        EXPECT_EQ(got[i], got[0]);
    }
    EXPECT_EQ(module_.DllCanUnloadNow(), S_FALSE);
    for (IUnknown* object : got) object->Release();
    EXPECT_EQ(module_.DllCanUnloadNow(), S_OK);
}

// Unloading the library releases the cached class object: everything the
// library allocated while it was loaded is given back by its unloading.
TEST(ModuleServerUnloadTest, UnloadingReleasesTheCachedClassObject) {
    TestSupport::TempDir dir;
    // dlopen returns the library already in memory when the same file is opened twice. A copy is a
    // file of its own, so this handle is the only one and closing it can really unload the
    // library.
    std::filesystem::path copy = dir.path() / "libZODezazo.so";
    std::filesystem::copy_file(ModuleTest::BuiltModulePath(), copy);
    // Made before the first count, so that the memory of the string is in both numbers and does
    // not disturb the comparison.
    const std::string path = copy.string();

    const long before = TestSupport::LiveAllocations();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto getClassObject = reinterpret_cast<GetClassObject>(::dlsym(handle, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    IUnknown* factory = nullptr;
    HRESULT hr = getClassObject(CLSID_Controller, IID_IUnknown, reinterpret_cast<void**>(&factory));
    // The client's reference is gone before the library is closed, which leaves the cache as the
    // sole owner of the class object.
    if (factory != nullptr) factory->Release();
    const long whileLoaded = TestSupport::LiveAllocations();
    ::dlclose(handle);
    // Counted directly after dlclose, before another dlopen or a check can allocate anything.
    const long after = TestSupport::LiveAllocations();
    // With RTLD_NOLOAD nothing is loaded: a handle comes back only if the library is still in
    // memory.
    void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);

    // Checked this late on purpose: a fatal check returns from the test, and before dlclose that
    // would leave the library loaded.
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(still, nullptr) << "the library stayed loaded";
    // A handle from RTLD_NOLOAD counts as a reference like any other and has to be closed.
    if (still != nullptr) ::dlclose(still);
    EXPECT_GT(whileLoaded, before);  // the cached class object at least
    EXPECT_EQ(after, before);
}

}  // namespace
