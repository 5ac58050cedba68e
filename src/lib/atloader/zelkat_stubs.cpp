// The ordinary, registry-file and memory stubs, made from the one list. Each
// looks its function up under the monitor and calls it without the lock;
// errno stays as the library set it.
#include "atloader.h"

using namespace atloader;

// The stub is an exported C function that finds its target by index and by the text of its name,
// then calls it with the same arguments. params and args bring their own parentheses: int, f, (int
// a) and (a) give reinterpret_cast<int(*)(int a)>(fn)(a). scope is destroyed only after the call
// has returned. The result type has to accept ZELKAT_E_NOT_FOUND, the answer when no function is
// found.
#define ZELKAT_STUB_ORD(index, result, name, params, args)                             \
    extern "C" result name params                                                      \
    {                                                                                  \
        void* fn = stub_enter(index, #name, STUB_AUTOINIT | STUB_TRACE_CALL);          \
        if (!fn)                                                                       \
            return ZELKAT_E_NOT_FOUND;                                                 \
        CallScope scope;                                                               \
        return reinterpret_cast<result(*) params>(fn) args;                            \
    }

// Works as the ordinary kind does, but leaves out STUB_TRACE_CALL, so only the auto-init flag
// reaches stub_enter.
#define ZELKAT_STUB_REG(index, result, name, params, args)                             \
    extern "C" result name params                                                      \
    {                                                                                  \
        void* fn = stub_enter(index, #name, STUB_AUTOINIT);                            \
        if (!fn)                                                                       \
            return ZELKAT_E_NOT_FOUND;                                                 \
        CallScope scope;                                                               \
        return reinterpret_cast<result(*) params>(fn) args;                            \
    }

// Memory comes only from a library that is loaded already.
#define ZELKAT_STUB_MEMP(index, result, name, params, args)                            \
    extern "C" result name params                                                      \
    {                                                                                  \
        void* fn = stub_enter(index, #name, 0);                                        \
        if (!fn)                                                                       \
            return nullptr;                                                            \
        CallScope scope;                                                               \
        return reinterpret_cast<result(*) params>(fn) args;                            \
    }

// For memory functions whose result is not a pointer. Without STUB_AUTOINIT a failed look-up ends
// in 0, so the result type must accept 0, and void would not compile here.
#define ZELKAT_STUB_MEMF(index, result, name, params, args)                            \
    extern "C" result name params                                                      \
    {                                                                                  \
        void* fn = stub_enter(index, #name, 0);                                        \
        if (!fn)                                                                       \
            return 0;                                                                  \
        CallScope scope;                                                               \
        return reinterpret_cast<result(*) params>(fn) args;                            \
    }

// Entries of this kind get no stub from the list. The empty macro still has to exist, because the
// list names the kind and an undefined one would leave text that does not compile.
#define ZELKAT_STUB_SPEC(index, result, name, params, args)
#define ZELKAT_STUB_SPECX(index, result, name, params, args)

// Pastes the kind onto the macro name, so an entry of kind ORD expands ZELKAT_STUB_ORD; api is
// dropped. A new kind in the list needs its own ZELKAT_STUB_ macro above the include.
#define ZELKAT_FN(index, api, kind, result, name, params, args) ZELKAT_STUB_##kind(index, result, name, params, args)
#include "zelkat_functions.def"
#undef ZELKAT_FN
