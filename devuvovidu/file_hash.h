// Fingerprints of scoped task inputs (Store::FileHash, store.h): what the
// spec approval records for every read and write path of every task in
// scoped mode, so that a later run can tell whether an input changed.
//
//   nothing at the path   "missing"
//   a regular file        hash of its bytes
//   a folder              hash of "directory-v1" NUL, then for every entry
//                         below it in byte order: its relative path ("/"
//                         after folders) NUL, its value ("directory" or the
//                         file's hash) NUL
//
// Error texts (the first <path> as asked, the second the entry's path below
// it):
//   SafeWorkerPath's refusals of the path itself
//   "directory read <path> exceeds 2000 entries; declare narrower read paths"
//   "directory read <path> contains symlink <entry>; declare its safe target explicitly"
//   "directory read <path> contains protected path <entry>"
//   "directory read <path> contains a non-regular file"
//   "directory read <path> exceeds 32 MiB; declare narrower read paths"
//   "input <path> is not a regular file"
#ifndef VARNOC_DEVUVOVIDU_FILE_HASH_H_
#define VARNOC_DEVUVOVIDU_FILE_HASH_H_

#include <cstddef>
#include <cstdint>

namespace devuvovidu {

inline constexpr size_t kFolderHashMaxEntries = 2000;
inline constexpr uint64_t kFolderHashMaxBytes = uint64_t{32} << 20;

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_FILE_HASH_H_
