// qv-jsc SCRIPT: runs the script file in a context of JavaScriptCore, the engine of the window's
// web view, with three functions of its own:
// - print(text): writes the text and a newline to standard output;
// - gc(): a full, synchronous garbage collection;
// - memoria(): the process's anonymous resident memory in bytes (its heaps, not its files);
// - leggi(path): the text of a UTF-8 file, made in one piece (a text built in the script leaves
//   garbage that a collection frees but the allocator keeps, which clouds memoria()).
// Exits 1 when the script throws (the exception is written to standard error), 2 on bad usage.

#include <JavaScriptCore/JavaScript.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

// Exported by the library, not declared in its public headers.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef);

namespace {

std::string text_of(JSContextRef ctx, JSValueRef v) {
    JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
    if (s == nullptr) return {};
    std::string out(JSStringGetMaximumUTF8CStringSize(s), '\0');
    out.resize(JSStringGetUTF8CString(s, out.data(), out.size()) - 1);
    JSStringRelease(s);
    return out;
}

JSValueRef print(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t n, const JSValueRef args[],
                 JSValueRef*) {
    std::cout << (n > 0 ? text_of(ctx, args[0]) : std::string()) << std::endl;
    return JSValueMakeUndefined(ctx);
}

JSValueRef gc(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
    JSSynchronousGarbageCollectForDebugging(ctx);
    return JSValueMakeUndefined(ctx);
}

JSValueRef memoria(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t, const JSValueRef[],
                   JSValueRef*) {
    std::ifstream f("/proc/self/status");
    double bytes = 0;
    for (std::string line; std::getline(f, line);)
        if (line.rfind("RssAnon:", 0) == 0) bytes = std::stod(line.substr(8)) * 1024;
    return JSValueMakeNumber(ctx, bytes);
}

JSValueRef leggi(JSContextRef ctx, JSObjectRef, JSObjectRef, size_t n, const JSValueRef args[],
                 JSValueRef* exception) {
    std::ifstream f(n > 0 ? text_of(ctx, args[0]) : std::string(), std::ios::binary);
    if (!f) {
        JSStringRef m = JSStringCreateWithUTF8CString("leggi: file non leggibile");
        *exception = JSValueMakeString(ctx, m);
        JSStringRelease(m);
        return JSValueMakeUndefined(ctx);
    }
    std::stringstream all;
    all << f.rdbuf();
    JSStringRef s = JSStringCreateWithUTF8CString(all.str().c_str());
    JSValueRef out = JSValueMakeString(ctx, s);
    JSStringRelease(s);
    return out;
}

void define(JSGlobalContextRef ctx, const char* name, JSObjectCallAsFunctionCallback fn) {
    JSStringRef n = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), n,
                        JSObjectMakeFunctionWithCallback(ctx, n, fn), kJSPropertyAttributeNone,
                        nullptr);
    JSStringRelease(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "uso: qv-jsc SCRIPT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "qv-jsc: non leggo " << argv[1] << "\n";
        return 2;
    }
    std::stringstream code;
    code << in.rdbuf();
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    define(ctx, "print", print);
    define(ctx, "gc", gc);
    define(ctx, "memoria", memoria);
    define(ctx, "leggi", leggi);
    JSStringRef script = JSStringCreateWithUTF8CString(code.str().c_str());
    JSValueRef exception = nullptr;
    JSEvaluateScript(ctx, script, nullptr, nullptr, 1, &exception);
    JSStringRelease(script);
    int status = 0;
    if (exception != nullptr) {
        std::cerr << "qv-jsc: " << text_of(ctx, exception) << "\n";
        status = 1;
    }
    JSGlobalContextRelease(ctx);
    return status;
}
