// Scratch files for tests that run on both platforms: a fresh folder per test, files
// written and read whole, all removed with the folder.
#pragma once
#include <string>

struct ScratchFolder {
    std::string path;  // ends with the platform's separator
};

ScratchFolder MakeScratchFolder();
void RemoveScratchFolder(const ScratchFolder& folder);
// Makes folder/name and returns its path, ending with the separator.
std::string MakeSubfolder(const ScratchFolder& folder, const std::string& name);
void WriteWholeFile(const std::string& path, const std::string& bytes);
std::string ReadWholeFile(const std::string& path);
// True when the file holds exactly `bytes`. Reads at most one byte past their size, so that
// a big file in its place costs no memory.
bool FileHolds(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// A file of `size` bytes that takes no room where the file system allows it.
void MakeSparseFile(const std::string& path, unsigned long long size);
