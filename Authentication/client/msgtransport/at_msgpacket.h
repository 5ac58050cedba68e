// The broker message packet and its growable payload buffer: records whose
// first member is their table of operations. Authentication plug-ins read a
// packet only through get_size and get_data and never change it.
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
    int max_size;          // carried for the token exchange, never enforced here
    int unicode_setting;
    struct at_resizablebuffer_s* buffer;
} at_msgpacket_t;

typedef struct at_resizablebuffer_methods_s {
    int (*finalize)(struct at_resizablebuffer_s* buffer);
    int (*set_size)(struct at_resizablebuffer_s* buffer, int size);
    int (*set_data)(struct at_resizablebuffer_s* buffer, const void* data, int size);
    int (*resize)(struct at_resizablebuffer_s* buffer, int size, int keep);
    int (*clear)(struct at_resizablebuffer_s* buffer);
    void* (*get_buffer)(struct at_resizablebuffer_s* buffer);
    int (*copy)(struct at_resizablebuffer_s* buffer, struct at_resizablebuffer_s* other);
} at_resizablebuffer_methods_t;

// Storage, when there is any, is size + 2 zero-filled bytes, so a payload
// can always be read as text of one- or two-byte characters.
typedef struct at_resizablebuffer_s {
    const at_resizablebuffer_methods_t* ops;
    int size;
    unsigned char* data;
} at_resizablebuffer_t;

at_msgpacket_t* at_msgpacket_new(int type, int size);
const at_msgpacket_methods_t* get_at_msgpacket_methods(void);
// Finalizes the packet and frees the record; NULL is ignored.
void at_msgpacket_delete(at_msgpacket_t* packet);

at_resizablebuffer_t* at_resizablebuffer_new(int size);
const at_resizablebuffer_methods_t* get_at_resizablebuffer_methods(void);

#ifdef __cplusplus
}
#endif
