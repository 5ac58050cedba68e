// Registry-file natives of JOQRegHandler: each forwards to one _JOQReg
// function; a failure raises JOQRegistryException with the function's name
// followed by the path or value name. Registry and key handles Java passes
// back must be ones the binding gave out (key -1 is the file's root).
#include <string.h>

#include <string>

#include "atbridge_frame.h"

// Gives Java access to configuration files as trees of keys holding integer and string values.
// Opening a file records its registry handle, and a key opened or created in it is recorded with
// that registry as owner. Later calls check the pair before the library sees either handle.
// Closing the registry drops its keys from the record first, so keys must be used before that. The
// macro supplies the exported class path, in which _1 stands for an underscore of the Java method
// name.
#define REG_NATIVE(result, method) extern "C" JNIEXPORT result JNICALL Java_zelk_joq_sdk_util_JOQRegHandler_##method

using namespace atbridge;

namespace {

const char* kDefaultPath = "/etc/tul/joq/ZELKat.conf";
const char* kZelkazPath = "/etc/tul/joq/ZELKaz.conf";

// Keeps an exception that is already pending, since that one is nearer the cause and JNI allows
// few calls while it stands. The detail may be null and is joined without a separator.
void throwException(JNIEnv* env, const char* function, const char* detail)
{
    if (pending(env))
        return;
    Local<jclass> cls(env, env->FindClass("zelk/joq/sdk/util/JOQRegistryException"));
    // A failed class lookup leaves Java's own error pending, which then reaches the caller
    // instead.
    if (!cls)
        return;
    std::string message = std::string(function) + (detail ? detail : "");
    env->ThrowNew(cls.get(), message.c_str());
}

// Maps two exact, case-sensitive names to fixed files and takes any other text as a path. That
// text is returned as the same pointer, so it is valid only as long as the caller's string.
const char* pathOf(const char* registry)
{
    if (strcmp(registry, "DEFAULT") == 0)
        return kDefaultPath;
    if (strcmp(registry, "ZELKAZ") == 0)
        return kZelkazPath;
    return registry;
}

// The key must belong to this very registry; a key opened through another one is refused even
// though it is on record.
bool handlesOk(jlong registry, jlong key) { return known(Kind::Registry, registry) && knownOwned(Kind::Key, key, registry); }

JOQRegHandle regOf(jlong v) { return fromLong<struct atconfig_s>(v); }
JOQRegKey keyOf(jlong v) { return fromLong(v); }

jlong openKey(JNIEnv* env, jlong registry, jlong key, jstring path, bool create)
{
    const char* function = create ? "_JOQRegCreateKey" : "_JOQRegOpenKey";
    // Converted before the handles are checked because the failure message needs the path as well.
    Utf p(env, path);
    if (!handlesOk(registry, key)) {
        throwException(env, function, p.get());
        return 0;
    }
    JOQRegKey out = nullptr;
    int status = create ? _JOQRegCreateKey(regOf(registry), keyOf(key), p.get(), &out)
                        : _JOQRegOpenKey(regOf(registry), keyOf(key), p.get(), 0, &out);
    if (status != 0) {
        throwException(env, function, p.get());
        return 0;
    }
    // The owner stored here is what handlesOk compares and what closeRegistry uses to drop all
    // keys of the file together.
    remember(Kind::Key, out, 0, regOf(registry));
    return toLong(out);
}

}  // namespace

REG_NATIVE(jlong, openRegistry_1Native)(JNIEnv* env, jclass cls)
{
    // The file is chosen by the class's static Registry field, read anew at each open. If the
    // field is missing, the lookup leaves a Java error pending and 0 is returned.
    jfieldID field = env->GetStaticFieldID(cls, "Registry", "Ljava/lang/String;");
    if (!field)
        return 0;
    Local<jstring> name(env, static_cast<jstring>(env->GetStaticObjectField(cls, field)));
    Utf text(env, name.get());
    if (!text.get()) {
        throwException(env, "_JOQRegOpen", kDefaultPath);
        return 0;
    }
    JOQRegHandle reg = nullptr;
    if (_JOQRegOpen(pathOf(text.get()), 0, &reg) != 0) {
        throwException(env, "_JOQRegOpen", kDefaultPath);
        return 0;
    }
    remember(Kind::Registry, reg);
    return toLong(reg);
}

REG_NATIVE(void, closeRegistry_1Native)(JNIEnv* env, jobject, jlong registry)
{
    // Test and removal in one step, so a second close of the same handle is refused and never
    // reaches the library.
    if (!forget(Kind::Registry, registry)) {
        throwException(env, "_JOQRegClose", nullptr);
        return;
    }
    // Has to happen with the close, or a key of the closed file would still pass handlesOk if the
    // registry value were handed out again.
    forgetOwned(Kind::Key, regOf(registry));
    if (_JOQRegClose(regOf(registry)) != 0)
        throwException(env, "_JOQRegClose", nullptr);
}

REG_NATIVE(jlong, getKeyHandle_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring path)
{
    return openKey(env, registry, key, path, false);
}

REG_NATIVE(jlong, createKey_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring path)
{
    return openKey(env, registry, key, path, true);
}

REG_NATIVE(void, closeKey_1Native)(JNIEnv* env, jobject, jlong registry, jlong key)
{
    if (!handlesOk(registry, key)) {
        throwException(env, "_JOQRegCloseKey", nullptr);
        return;
    }
    // The root key -1 was never recorded, so there is nothing to forget, yet it is still passed to
    // the library's close below.
    if (key != -1)
        forget(Kind::Key, key);
    if (_JOQRegCloseKey(regOf(registry), keyOf(key)) != 0)
        throwException(env, "_JOQRegCloseKey", nullptr);
}

REG_NATIVE(void, deleteKey_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring name, jboolean flag)
{
    Utf n(env, name);
    // The left side is evaluated first, so the library is called only with handles that passed. A
    // refused handle and a library error raise the same exception.
    if (!handlesOk(registry, key) || _JOQRegDeleteKey(regOf(registry), keyOf(key), n.get(), flag ? 1 : 0) != 0)
        throwException(env, "_JOQRegDeleteKey", n.get());
}

REG_NATIVE(void, deleteValue_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring name)
{
    Utf n(env, name);
    if (!handlesOk(registry, key) || _JOQRegDeleteValue(regOf(registry), keyOf(key), n.get()) != 0)
        throwException(env, "_JOQRegDeleteValue", n.get());
}

REG_NATIVE(void, setIntValue_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring name, jint value)
{
    Utf n(env, name);
    if (!handlesOk(registry, key) || _JOQRegSetIntegerValue(regOf(registry), keyOf(key), n.get(), value) != 0)
        throwException(env, "_JOQRegSetIntegerValue", n.get());
}

REG_NATIVE(void, setStringValue_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring name, jstring value)
{
    Utf n(env, name), v(env, value);
    // Both texts are held by n and v until the call is over, and the message names the value, not
    // its new content.
    if (!handlesOk(registry, key) || _JOQRegSetStringValue(regOf(registry), keyOf(key), n.get(), v.get()) != 0)
        throwException(env, "_JOQRegSetStringValue", n.get());
}

REG_NATIVE(jint, getIntValue_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring name)
{
    Utf n(env, name);
    int value = 0;
    if (!handlesOk(registry, key) || _JOQRegGetIntegerValue(regOf(registry), keyOf(key), n.get(), &value) != 0)
        throwException(env, "_JOQRegGetIntegerValue", n.get());
    // After a failure this number means nothing to Java, because the exception is already pending.
    return value;
}

REG_NATIVE(jstring, getStringValue_1Native)(JNIEnv* env, jobject, jlong registry, jlong key, jstring name)
{
    Utf n(env, name);
    // Owns the text the library allocates, which is released after the Java string has been made
    // from it.
    Block<char> text;
    if (!handlesOk(registry, key) || _JOQRegGetStringValue(regOf(registry), keyOf(key), n.get(), text.out()) != 0) {
        throwException(env, "_JOQRegGetStringValue", n.get());
        return nullptr;
    }
    return newString(env, text.get());
}
