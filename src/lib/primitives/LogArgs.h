// Renders the printf arguments of a log format one by one as texts, so that a
// catalogue can later place them into a translated message.
#pragma once

#include <cstdarg>
#include <cstddef>

class MsgStruct;

namespace zeblog {

// Appends one element 22 per argument conversion of fmt (d i u o x X c s e E
// f g G, with h/l/L sizes); other conversions append nothing.
void appendFormatArgs(const char* fmt, va_list args, MsgStruct* msg);
// Formats fmt into text (as vsnprintf into size bytes would) and adds it as
// element 21 followed by the arguments as elements 22, rendering each argument
// once. Formats with conversions other than plain %s, %d, %i, %u, %x, %X (with
// l, ll, z, j or t) and %% take the vsnprintf path with the same result.
void addTextAndArgs(const char* fmt, va_list args, char* text, size_t size, MsgStruct* msg);
// The same walk, handing each rendered argument to sink.
void forEachFormatArg(const char* fmt, va_list args, void (*sink)(void* ctx, const char* text), void* ctx);

}  // namespace zeblog
