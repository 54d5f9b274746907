// The storage of a string list: its item array and the blocks that hold its texts
// (szlist_store.cpp). The list operations (szlist.cpp) are its only users.
#pragma once

#include <string_view>

#include "varncore.h"

namespace varncore::szlist {

// A new, empty list with room for `capacity` items; null when an allocation fails.
VLIBSZLIST *NewList(int capacity);
// Frees the list, its item array and every text it holds.
void DeleteList(VLIBSZLIST *psl);

// Makes room for `needed` items in the item array, which may move. False when it cannot.
bool ReserveItems(VLIBSZLIST *psl, int needed);

// Copies `text` and a terminator into the list's blocks; the copy, not yet in the item array,
// or null when an allocation fails. No text the list holds moves.
char *CopyText(VLIBSZLIST *psl, std::string_view text);

// Gives back the bytes of a text of this list that the caller has taken out of the item array.
void ReleaseText(VLIBSZLIST *psl, char *text);

// After removals: lets the blocks go when the list is empty, and compacts them when the bytes
// of removed texts outweigh those of the texts held. Never fails: when a compaction cannot
// allocate, the bytes stay until a later removal.
void Reclaim(VLIBSZLIST *psl);

} // namespace varncore::szlist
