// The few declarations of the Objective-C runtime, Foundation and AppKit that
// the macOS modules use, written here so that they build without Apple's
// SDK. The modules are C++ that sends messages through objc_msgSend, cast
// to the exact signature of each method: the trampoline then passes the
// arguments as the method expects them on both architectures.
//
// Classes are referenced by their OBJC_CLASS_$_ symbols, as compiled
// Objective-C does: each one is bound from the library that defines it, so
// the loader maps AppKit, Foundation and WebKit with the module, a missing
// class fails the load instead of a later message, and the stubs made from
// the objects' symbols name every library the module needs.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct objc_object;
struct objc_class;
struct objc_selector;
struct objc_ivar;
struct objc_protocol;
using id = objc_object*;
using Class = objc_class*;
using SEL = objc_selector*;
using Ivar = objc_ivar*;
using Protocol = objc_protocol;
using IMP = void (*)();

// BOOL is a C bool on arm64 and a signed char on x86-64; method type
// encodings differ accordingly ("B" and "c").
#if defined(__aarch64__)
using BOOL = bool;
#define ZV_BOOL_ENCODING "B"
#else
using BOOL = signed char;
#define ZV_BOOL_ENCODING "c"
#endif

void objc_msgSend();
SEL sel_registerName(const char* name);
Class objc_getClass(const char* name);
Class objc_allocateClassPair(Class superclass, const char* name, size_t extra_bytes);
void objc_registerClassPair(Class cls);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_addIvar(Class cls, const char* name, size_t size, uint8_t alignment, const char* types);
BOOL class_addProtocol(Class cls, Protocol* protocol);
Ivar class_getInstanceVariable(Class cls, const char* name);
Protocol* objc_getProtocol(const char* name);
id object_getIvar(id object, Ivar ivar);
void object_setIvar(id object, Ivar ivar, id value);
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void* pool);

// libdispatch and the block runtime, both in libSystem.
struct dispatch_queue_s;
extern dispatch_queue_s _dispatch_main_q;
void dispatch_async_f(dispatch_queue_s* queue, void* context, void (*work)(void*));
void* _Block_copy(const void* block);
void _Block_release(const void* block);

// Foundation's name of the run loop's default mode.
extern id NSDefaultRunLoopMode;
}

#define ZV_CLASS(name) extern "C" objc_class zv_class_##name __asm__("_OBJC_CLASS_$_" #name)
// Declared here, bound only where used.
ZV_CLASS(NSObject);
ZV_CLASS(NSString);
ZV_CLASS(NSURL);
ZV_CLASS(NSDate);
ZV_CLASS(NSDictionary);
ZV_CLASS(NSApplication);
ZV_CLASS(NSEvent);
ZV_CLASS(NSMenu);
ZV_CLASS(NSMenuItem);
ZV_CLASS(NSStatusBar);
ZV_CLASS(NSImage);
ZV_CLASS(NSWorkspace);
ZV_CLASS(NSWindow);
ZV_CLASS(WKWebView);
ZV_CLASS(WKWebViewConfiguration);
ZV_CLASS(WKUserScript);
ZV_CLASS(WKContentWorld);

namespace zolvane::macos {

struct Point {
  double x, y;
};
struct Size {
  double width, height;
};
struct Rect {
  Point origin;
  Size size;
};

// The layout every block shares: the function to call comes after the
// header, and takes the block itself first.
struct BlockHeader {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)();
  const void* descriptor;
};

inline SEL sel(const char* name) { return sel_registerName(name); }

// [receiver name:args...] with the method's own signature R(A...).
template <typename R = id, typename... A>
R send(id receiver, const char* name, A... args) {
  return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend)(receiver, sel(name), args...);
}
template <typename R = id, typename... A>
R send(Class receiver, const char* name, A... args) {
  return send<R, A...>(reinterpret_cast<id>(receiver), name, args...);
}

inline id ns_string(const char* utf8) {
  return send(&zv_class_NSString, "stringWithUTF8String:", utf8 != nullptr ? utf8 : "");
}

// The UTF-8 text of an NSString, or "" for nil.
inline const char* utf8(id string) {
  if (string == nullptr) return "";
  const char* text = send<const char*>(string, "UTF8String");
  return text != nullptr ? text : "";
}

inline bool is_kind(id object, Class cls) {
  return object != nullptr && send<BOOL>(object, "isKindOfClass:", cls);
}

// A class made at run time, once per process: a module is never unloaded,
// but another module may have registered a class of the same name first.
inline Class make_class(const char* name, Class superclass, void (*add)(Class)) {
  if (Class existing = objc_getClass(name)) return existing;
  Class cls = objc_allocateClassPair(superclass, name, 0);
  add(cls);
  objc_registerClassPair(cls);
  return cls;
}

// The pointer-sized instance variable that ties an object made at run time
// to the module's own state.
inline constexpr const char* kStateIvar = "zolvaneState";

inline void add_state_ivar(Class cls) {
  class_addIvar(cls, kStateIvar, sizeof(void*), alignof(void*) == 8 ? 3 : 2, "^v");
}
inline void* state_of(id object) {
  Ivar ivar = class_getInstanceVariable(reinterpret_cast<Class>(send<Class>(object, "class")), kStateIvar);
  return ivar != nullptr ? reinterpret_cast<void*>(object_getIvar(object, ivar)) : nullptr;
}
inline void set_state(id object, void* state) {
  Ivar ivar = class_getInstanceVariable(send<Class>(object, "class"), kStateIvar);
  if (ivar != nullptr) object_setIvar(object, ivar, reinterpret_cast<id>(state));
}

// Runs `work(context)` on the main thread from its run loop, whatever thread
// calls.
inline void on_main(void* context, void (*work)(void*)) { dispatch_async_f(&_dispatch_main_q, context, work); }

// An event that wakes a loop waiting in nextEventMatchingMask: so that it
// looks again at what it waits for.
inline void post_wake_event(id app) {
  constexpr unsigned long kApplicationDefined = 15;
  id event = send<id, unsigned long, Point, unsigned long, double, long, id, short, long, long>(
      reinterpret_cast<id>(&zv_class_NSEvent),
      "otherEventWithType:location:modifierFlags:timestamp:windowNumber:context:subtype:data1:data2:",
      kApplicationDefined, Point{0, 0}, 0UL, 0.0, 0L, nullptr, static_cast<short>(0), 0L, 0L);
  if (event != nullptr) send<void, id, BOOL>(app, "postEvent:atStart:", event, static_cast<BOOL>(true));
}

// The shared application, set up once as a menu-bar agent: no Dock icon,
// finished launching so that it takes events from a loop of our own.
inline id shared_application() {
  static id app = [] {
    id a = send(&zv_class_NSApplication, "sharedApplication");
    constexpr long kAccessory = 1;
    send<BOOL, long>(a, "setActivationPolicy:", kAccessory);
    send<void>(a, "finishLaunching");
    return a;
  }();
  return app;
}

// One turn of the main loop: waits for the next event (the main queue's
// work runs meanwhile) and dispatches it.
inline void run_one_event(id app) {
  void* pool = objc_autoreleasePoolPush();
  id until = send(&zv_class_NSDate, "distantFuture");
  id event = send<id, unsigned long long, id, id, BOOL>(app, "nextEventMatchingMask:untilDate:inMode:dequeue:",
                                                        ~0ULL, until, NSDefaultRunLoopMode, static_cast<BOOL>(true));
  if (event != nullptr) send<void, id>(app, "sendEvent:", event);
  objc_autoreleasePoolPop(pool);
}

}  // namespace zolvane::macos
