// Which changes a reviewer reads first: those that give a path more power
// or more reach than it had.
#pragma once

#include "report/compare.h"

namespace vk {

// Whether a change is security-relevant: it gives its path a set-uid or
// set-gid bit, capabilities, an ACL entry or a device number it did not
// have (or other ones), or makes it group- or world-writable where it was
// not (a symbolic link's mode means nothing; a directory with the sticky
// bit is left out, and one that loses the bit while writable counts).
//  - added: judged by what its record carries, as against nothing;
//  - deleted: never (what is gone grants nothing);
//  - renamed: as an addition at its new path, so that a file counts the
//    same whether its move is paired or listed as a deletion and an
//    addition;
//  - a change of type: as an addition of the new record (a new object,
//    whose attributes owe nothing to the old one);
//  - not reached: past a begin run's stop as an addition (nothing shows
//    that the path was there before), past an end run's stop never;
//  - modified, properties: each attribute of the end record against the
//    begin record's.
// Capabilities and ACLs are recorded by strict records alone: an end record
// without them is not judged by them; against a begin record without them,
// those the end record carries count as new. An attribute list cut short
// ("#more") whose hidden part changed counts, since what it hides cannot be
// judged.
bool securityRelevant(const reportChange& c);

}  // namespace vk
