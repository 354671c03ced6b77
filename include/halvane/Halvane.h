/*
 * libHalvane: action lock services for controllers.
 *
 * Only one software action (install, remove, reconfigure) may hold the action
 * lock at a time. The lock is a directory under /.trevix-action (or
 * /mnt/userfs/.trevix-action in safe mode) named after the action's id. The
 * five calls that change or consume the lock are serialised across every
 * thread and process of the machine; the three queries are not.
 *
 * String objects. Every call takes pointers to string objects that the caller
 * owns. A string object is three pointers over one heap buffer:
 *
 *     begin        first element; never null while the object is alive
 *     end          one past the last element; *end is always 0
 *     capacityEnd  begin + capacity; the buffer holds capacity + 1 elements
 *
 * Buffers come from malloc/realloc/free. The library may reallocate or free
 * the buffer of an output string and install a new one, so the caller must
 * build its strings with malloc and release them with free. An empty string
 * still owns a one-element buffer holding the terminator. Narrow strings hold
 * text in the character set of the process's LC_CTYPE locale (the library
 * never sets it); wide strings hold one code point per 4-byte wchar_t.
 * The library keeps no pointer to a caller's string after a call returns.
 *
 * C++ callers use the library's own qo::brx::NarrowString and
 * qo::brx::WideString (header-only; conversions between the widths included).
 */
#ifndef HALVANE_HALVANE_H
#define HALVANE_HALVANE_H

#include <stdint.h>
#include <wchar.h>

/* Result codes (HRESULT layout). */
#define HALVANE_S_OK 0x00000000u
#define HALVANE_S_FALSE 0x00000001u                   /* no current action / no progress record */
#define HALVANE_E_POINTER 0x80004003u                 /* an output pointer is null */
#define HALVANE_E_INVALIDARG 0x80070057u              /* bad id, or the lock is another action's */
#define HALVANE_E_FAIL 0x80004005u                    /* conversion failed */
#define HALVANE_E_ACTION_LOCK_HELD 0x800407E2u        /* an action lock already exists */
#define HALVANE_E_ACTION_OPERATION_FAILED 0x80041CF0u /* a file-system step failed */

#ifdef __cplusplus
#include <halvane/brx/StringBase.h>
typedef qo::brx::NarrowString HalvaneNarrowString;
typedef qo::brx::WideString HalvaneWideString;
extern "C" {
#else
typedef struct HalvaneNarrowString {
    char* begin;
    char* end;
    char* capacityEnd;
} HalvaneNarrowString;
typedef struct HalvaneWideString {
    wchar_t* begin;
    wchar_t* end;
    wchar_t* capacityEnd;
} HalvaneWideString;
#endif

#if defined(__GNUC__)
#define HALVANE_EXPORT __attribute__((visibility("default")))
#else
#define HALVANE_EXPORT
#endif

/* Creates the lock directory for `id` when no action holds the lock and
 * assigns its path (ending in '/') to *actionDir. A non-empty
 * customLockHolder also creates the holder directory inside the lock.
 * 0; E_POINTER; E_INVALIDARG (empty id, or not a single name);
 * E_ACTION_LOCK_HELD (actionDir cleared); E_ACTION_OPERATION_FAILED. */
HALVANE_EXPORT uint32_t ObtainActionLock(const HalvaneNarrowString* id, const HalvaneNarrowString* customLockHolder,
                                         HalvaneWideString* actionDir);

/* The id of the current action: 0 found, 1 none (id cleared), E_POINTER. */
HALVANE_EXPORT uint32_t GetCurrentActionId(HalvaneNarrowString* id);

/* The directory of the current action, ending in '/': 0 found, 1 none
 * (directory cleared), E_POINTER. */
HALVANE_EXPORT uint32_t GetCurrentActionDir(HalvaneWideString* actionDir);

/* 1 when the current action has this id (letter case ignored), else 0. */
HALVANE_EXPORT uint32_t HasActionLock(const HalvaneNarrowString* id);

/* Removes the lock of the action `id`: 0; 1 no current action;
 * E_INVALIDARG the lock is another action's; E_ACTION_OPERATION_FAILED. */
HALVANE_EXPORT uint32_t RemoveActionLock(const HalvaneNarrowString* id);

/* Removes whatever lock exists: 0; 1 none; E_ACTION_OPERATION_FAILED. */
HALVANE_EXPORT uint32_t ForceRemoveActionLock(void);

/* Empties the lock directory of action `id` and keeps the lock: 0; 1 none;
 * E_INVALIDARG another action's; E_ACTION_OPERATION_FAILED. */
HALVANE_EXPORT uint32_t RemoveActionContents(const HalvaneNarrowString* id);

/* Turns /etc/velmar/share/currentAction.xml into the one-line summary
 * /etc/velmar/share/lastAction.xml and assigns the action type:
 * 0; 1 no progress record; E_POINTER; E_FAIL. */
HALVANE_EXPORT uint32_t ConvertCurrentActionProgress(HalvaneNarrowString* actionType);

#ifdef __cplusplus
}
#endif

#endif
