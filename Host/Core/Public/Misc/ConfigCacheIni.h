// The host's configuration cache: INI files held in memory, addressed by a file id such as
// GEngineIni, then a section and a key. Files, sections and keys are compared ignoring case.
//
// INI text: "[Section]" lines open a section; "Key=Value" lines set a key in it (blanks around
// key and value are dropped, a value in double quotes loses the quotes, the last line for a key
// wins); lines starting with ';' or '#' are comments. A key written "+Key" or ".Key" is set
// like "Key"; "-Key=..." and "!Key" remove it. Other lines, and keys before any section, are
// ignored.
//
// Threads: every operation may be called from any thread.
#pragma once

#include "Containers/Array.h"
#include "Containers/String.h"
#include "HAL/Platform.h"

#include <memory>

// File id of the engine configuration.
extern HOSTCORE_API const FString GEngineIni;

class HOSTCORE_API FConfigCacheIni
{
public:
	// The process-wide cache; it lives until the process ends.
	static FConfigCacheIni& Get();

	// Replaces the engine file's contents with the INI file at Path. False, with a Warning, and
	// the contents untouched when the file cannot be read.
	bool LoadEngineIni(const FString& Path) { return LoadFile(GEngineIni, Path); }
	bool LoadFile(const FString& File, const FString& Path);
	// Replaces a file's contents with parsed INI text.
	void LoadFromText(const FString& File, const FString& Text);

	// True and Out set when the key is present and its value reads as the type; otherwise false
	// and Out untouched. Bools: "true", "yes", "on" or a non-zero integer are true; "false",
	// "no", "off" or zero are false (any case).
	bool GetBool(const TCHAR* Section, const TCHAR* Key, bool& Out, const FString& File = GEngineIni) const;
	bool GetInt(const TCHAR* Section, const TCHAR* Key, int32& Out, const FString& File = GEngineIni) const;
	bool GetDouble(const TCHAR* Section, const TCHAR* Key, double& Out, const FString& File = GEngineIni) const;
	bool GetString(const TCHAR* Section, const TCHAR* Key, FString& Out, const FString& File = GEngineIni) const;

	void SetBool(const TCHAR* Section, const TCHAR* Key, bool Value, const FString& File = GEngineIni);
	void SetInt(const TCHAR* Section, const TCHAR* Key, int32 Value, const FString& File = GEngineIni);
	void SetDouble(const TCHAR* Section, const TCHAR* Key, double Value, const FString& File = GEngineIni);
	void SetString(const TCHAR* Section, const TCHAR* Key, const FString& Value, const FString& File = GEngineIni);
	// True when the key was present.
	bool RemoveKey(const TCHAR* Section, const TCHAR* Key, const FString& File = GEngineIni);

	// Forgets every file.
	void Clear();

	FConfigCacheIni();
	~FConfigCacheIni();
	FConfigCacheIni(const FConfigCacheIni&) = delete;
	FConfigCacheIni& operator=(const FConfigCacheIni&) = delete;

private:
	struct FImpl;
	std::unique_ptr<FImpl> Impl;
};

// The host's usual spelling: GConfig->GetBool(...).
extern HOSTCORE_API FConfigCacheIni* const GConfig;
