// The DLLs carry the project's version in their version resource, read back here the way
// Windows reads it for a file's properties.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The block stays beside the numbers because text looks its strings up in data. The flag found
// turns true only once the fixed block has been read and its signature matches; every early return
// leaves it false.
struct VersionInfo {
  bool found = false;
  DWORD fileVersionMS = 0;
  DWORD fileVersionLS = 0;
  std::vector<BYTE> data;

  // A value of the U.S. English, Unicode string table; empty when missing.
  std::wstring text(const wchar_t* name) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    // For a string value the length counts characters including the terminating null, so "1.2"
    // reports 4 and 3 are copied. Testing for zero first keeps length - 1 from wrapping around to
    // a huge size.
    if (!VerQueryValueW(data.data(), key.c_str(), &value, &length) || length == 0) return {};
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
  }
};

VersionInfo readVersion(const wchar_t* file) {
  VersionInfo info;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file, &ignored);
  if (size == 0) return info;
  info.data.resize(size);
  if (!GetFileVersionInfoW(file, 0, size, info.data.data())) return info;
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data.data(), L"\\", &fixed, &length) ||
      length < sizeof(VS_FIXEDFILEINFO))
    return info;
  const auto* fileInfo = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  info.fileVersionMS = fileInfo->dwFileVersionMS;
  info.fileVersionLS = fileInfo->dwFileVersionLS;
  info.found = fileInfo->dwSignature == 0xFEEF04BD;
  return info;
}

// Each char becomes one wchar_t without decoding, which is right for ASCII text only.
std::wstring wide(const char* text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

struct Case {
  const wchar_t* file;
  const char* description;
};

TEST(VersionResource, NamesTheProjectsVersion) {
  const Case cases[] = {{L"" XPM_FILTER_FILE, XPM_FILTER_DESCRIPTION},
                        {L"" XPM_KERNEL_FILE, XPM_KERNEL_DESCRIPTION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description));
    VersionInfo info = readVersion(c.file);
    ASSERT_TRUE(info.found);
    // Each DWORD packs two parts of the version: 1.2.3 is stored as 0x00010002 and 0x00030000. The
    // lowest word, a fourth part, is not compared.
    EXPECT_EQ(HIWORD(info.fileVersionMS), XPM_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(info.fileVersionMS), XPM_VERSION_MINOR);
    EXPECT_EQ(HIWORD(info.fileVersionLS), XPM_VERSION_PATCH);
    EXPECT_EQ(info.text(L"FileVersion"), wide(XPM_VERSION));
    EXPECT_EQ(info.text(L"ProductVersion"), wide(XPM_VERSION));
    EXPECT_EQ(info.text(L"ProductName"), wide(XPM_PRODUCT));
    EXPECT_EQ(info.text(L"FileDescription"), wide(c.description));
    EXPECT_EQ(info.text(L"OriginalFilename"), std::wstring(c.file));
    std::printf("%ls: FileVersion %ls, ProductName %ls, FileDescription %ls\n", c.file,
                info.text(L"FileVersion").c_str(), info.text(L"ProductName").c_str(),
                info.text(L"FileDescription").c_str());
  }
}

}  // namespace
