// The broker message packet: a record whose first member is its table of
// eleven operations. Authentication objects read a packet only through
// get_size and get_data and never change it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct at_msgpacket_s;
struct at_resizablebuffer_s;

typedef struct at_msgpacket_methods_s {
    int (*finalize)(struct at_msgpacket_s* packet);
    int (*get_type)(struct at_msgpacket_s* packet);
    int (*set_type)(struct at_msgpacket_s* packet, int type);
    int (*get_unicode_setting)(struct at_msgpacket_s* packet);
    int (*get_size)(struct at_msgpacket_s* packet);
    int (*set_size)(struct at_msgpacket_s* packet, int size);
    int (*set_max_size)(struct at_msgpacket_s* packet, int size);
    int (*set_data)(struct at_msgpacket_s* packet, const void* data, int size);
    int (*clear)(struct at_msgpacket_s* packet);
    void* (*get_data)(struct at_msgpacket_s* packet);
    int (*copy)(struct at_msgpacket_s* packet, struct at_msgpacket_s* other);
} at_msgpacket_methods_t;

typedef struct at_msgpacket_s {
    const at_msgpacket_methods_t* ops;
    int type;
    int size;
    int max_size;
    int unicode_setting;
    struct at_resizablebuffer_s* buffer;
} at_msgpacket_t;

#ifdef __cplusplus
}
#endif
