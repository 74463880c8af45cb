/*
 * Keeps configuration in memory as file, section, key and value, with names compared without
 * regard to case. Loading parses ini text into a complete file map and then stores it under a
 * logical name; the typed getters fetch text and parse it strictly, and the setters turn values
 * into text. One mutex guards the maps, and values are copied out while it is held. Setters change
 * memory only and write nothing to disk.
 */
#include "Misc/ConfigCacheIni.h"

#include "../HostTextParse.h"
#include "Containers/Map.h"
#include "Logging/LogMacros.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogConfig, Log, All);

// A logical name used as a key in the cache, not a path on disk.
const FString GEngineIni(u"Engine");

namespace
{
	using FConfigSection = TMap<FString, FString, FStringIgnoreCaseKeyFuncs>;
	using FConfigFile = TMap<FString, FConfigSection, FStringIgnoreCaseKeyFuncs>;

	FConfigFile ParseIni(const FString& Text)
	{
		FConfigFile File;
		FConfigSection* Section = nullptr;
		int32 LineStart = 0;
		// The bound includes Len, so empty text makes one pass over an empty line; LineStart then
		// lies past the end and the loop stops.
		while (LineStart <= Text.Len())
		{
			int32 LineEnd = LineStart;
			while (LineEnd < Text.Len() && Text[LineEnd] != u'\n')
			{
				++LineEnd;
			}
			const FString Line = Text.Mid(LineStart, LineEnd - LineStart).TrimStartAndEnd();
			LineStart = LineEnd + 1;

			if (Line.IsEmpty() || Line[0] == u';' || Line[0] == u'#')
			{
				continue;
			}
			if (Line[0] == u'[')
			{
				if (Line[Line.Len() - 1] == u']')
				{
					// A section that appears twice is continued, not restarted. The pointer is
					// fetched anew at each header because adding to the map may move its entries.
					Section = &File.FindOrAdd(Line.Mid(1, Line.Len() - 2).TrimStartAndEnd());
				}
				continue;
			}
			// Lines before the first section header belong nowhere and are dropped.
			if (!Section)
			{
				continue;
			}

			FString Key;
			FString Value;
			const bool bHasValue = Line.Split(u"=", &Key, &Value, ESearchCase::CaseSensitive);
			if (!bHasValue)
			{
				// Without '=' the whole line is the key, which only the removing prefixes below
				// can use: "-Name" works, a bare "Name" is skipped.
				Key = Line;
			}
			Key = Key.TrimStartAndEnd();
			Value = Value.TrimStartAndEnd();
			TCHAR Op = 0;
			if (!Key.IsEmpty() && (Key[0] == u'+' || Key[0] == u'.' || Key[0] == u'-' || Key[0] == u'!'))
			{
				// '+' and '.' are only stripped, and the line then sets the key like a plain one;
				// no list of values is built.
				Op = Key[0];
				Key = Key.RightChop(1).TrimStart();
			}
			if (Key.IsEmpty())
			{
				continue;
			}
			if (Op == u'-' || Op == u'!')
			{
				// Removes the key whatever value follows, so "-Name=1" and "!Name" do the same.
				Section->Remove(Key);
				continue;
			}
			if (!bHasValue)
			{
				continue;
			}
			// Trimming came first, so blanks inside the quotes survive. The length check keeps a
			// lone quote from counting as both opening and closing.
			if (Value.Len() >= 2 && Value[0] == u'"' && Value[Value.Len() - 1] == u'"')
			{
				Value = Value.Mid(1, Value.Len() - 2);
			}
			Section->Add(Key, Value);
		}
		return File;
	}

	FString DoubleToString(double Value)
	{
		char Buffer[64];
		// Without a precision, to_chars writes the shortest text that reads back as the same
		// double, so 0.1 is stored as "0.1".
		const std::to_chars_result Result = std::to_chars(Buffer, Buffer + sizeof(Buffer), Value);
		return FString::FromUtf8(std::string_view(Buffer, Result.ptr - Buffer));
	}
}

struct FConfigCacheIni::FImpl
{
	mutable std::mutex Mutex;
	TMap<FString, FConfigFile, FStringIgnoreCaseKeyFuncs> Files;

	bool Find(const TCHAR* Section, const TCHAR* Key, const FString& File, FString& Out) const
	{
		// A null name counts as not found; Out is left alone on each failing path.
		if (!Section || !Key)
		{
			return false;
		}
		std::lock_guard Lock(Mutex);
		const FConfigFile* ConfigFile = Files.Find(File);
		const FConfigSection* ConfigSection = ConfigFile ? ConfigFile->Find(FString(Section)) : nullptr;
		const FString* Value = ConfigSection ? ConfigSection->Find(FString(Key)) : nullptr;
		if (!Value)
		{
			return false;
		}
		// Copied under the lock, since another thread may replace or remove the entry right after
		// it is released.
		Out = *Value;
		return true;
	}

	void Set(const TCHAR* Section, const TCHAR* Key, const FString& File, const FString& Value)
	{
		std::lock_guard Lock(Mutex);
		// Creates the file and section entries when they do not exist yet, so a value can be set
		// without loading anything.
		Files.FindOrAdd(File).FindOrAdd(FString(Section)).Add(FString(Key), Value);
	}
};

FConfigCacheIni::FConfigCacheIni() : Impl(std::make_unique<FImpl>()) {}
FConfigCacheIni::~FConfigCacheIni() = default;

FConfigCacheIni& FConfigCacheIni::Get()
{
	// Never destroyed: settings may be read while other libraries' statics are torn down.
	static FConfigCacheIni* Cache = new FConfigCacheIni();
	return *Cache;
}

// Get builds the cache on first use, so static initializers that run before this one can call Get
// but cannot rely on GConfig.
FConfigCacheIni* const GConfig = &FConfigCacheIni::Get();

bool FConfigCacheIni::LoadFile(const FString& File, const FString& Path)
{
	const std::string NativePath = Path.ToUtf8();
	std::error_code Error;
	std::ifstream Stream;
	// Tested first because opening a directory as a stream can succeed on Linux. The error_code
	// overload reports problems without throwing.
	if (std::filesystem::is_regular_file(NativePath, Error))
	{
		Stream.open(NativePath, std::ios::binary);
	}
	std::ostringstream Contents;
	if (Stream.is_open())
	{
		Contents << Stream.rdbuf();
	}
	// Only Stream is checked: inserting an empty file sets the fail bit on Contents, yet an empty
	// file counts as loaded.
	if (!Stream.is_open() || Stream.bad())
	{
		HOST_LOG(LogConfig, Warning, u"Cannot read configuration file '%s'.", Path);
		return false;
	}
	std::string Utf8 = Contents.str();
	// Drops a UTF-8 byte order mark, which would otherwise sit in front of the first line and hide
	// its '[' or become part of its key.
	if (Utf8.size() >= 3 && static_cast<uint8>(Utf8[0]) == 0xEF && static_cast<uint8>(Utf8[1]) == 0xBB && static_cast<uint8>(Utf8[2]) == 0xBF)
	{
		Utf8.erase(0, 3);
	}
	LoadFromText(File, FString::FromUtf8(Utf8));
	return true;
}

void FConfigCacheIni::LoadFromText(const FString& File, const FString& Text)
{
	// Parsed before locking, so readers wait only for the store. The result takes the place of the
	// file's old content, including values set by hand.
	FConfigFile Parsed = ParseIni(Text);
	std::lock_guard Lock(Impl->Mutex);
	Impl->Files.Add(File, std::move(Parsed));
}

bool FConfigCacheIni::GetBool(const TCHAR* Section, const TCHAR* Key, bool& Out, const FString& File) const
{
	FString Text;
	bool Value = false;
	if (!Impl->Find(Section, Key, File, Text) || !HostPrivate::ParseStrictBool(Text, Value))
	{
		return false;
	}
	Out = Value;
	return true;
}

bool FConfigCacheIni::GetInt(const TCHAR* Section, const TCHAR* Key, int32& Out, const FString& File) const
{
	FString Text;
	int64 Value = 0;
	// Parsed as 64 bits and then range checked, so 3000000000 is refused instead of wrapping to a
	// negative number.
	if (!Impl->Find(Section, Key, File, Text) || !HostPrivate::ParseStrictInt64(Text, Value) || Value < std::numeric_limits<int32>::min() || Value > std::numeric_limits<int32>::max())
	{
		return false;
	}
	Out = static_cast<int32>(Value);
	return true;
}

bool FConfigCacheIni::GetDouble(const TCHAR* Section, const TCHAR* Key, double& Out, const FString& File) const
{
	FString Text;
	double Value = 0.0;
	if (!Impl->Find(Section, Key, File, Text) || !HostPrivate::ParseStrictDouble(Text, Value))
	{
		return false;
	}
	Out = Value;
	return true;
}

bool FConfigCacheIni::GetString(const TCHAR* Section, const TCHAR* Key, FString& Out, const FString& File) const
{
	return Impl->Find(Section, Key, File, Out);
}

void FConfigCacheIni::SetBool(const TCHAR* Section, const TCHAR* Key, bool Value, const FString& File)
{
	// ParseStrictBool ignores case, so GetBool reads these words back.
	Impl->Set(Section, Key, File, Value ? FString(u"True") : FString(u"False"));
}

void FConfigCacheIni::SetInt(const TCHAR* Section, const TCHAR* Key, int32 Value, const FString& File)
{
	Impl->Set(Section, Key, File, FString::FromInt(Value));
}

void FConfigCacheIni::SetDouble(const TCHAR* Section, const TCHAR* Key, double Value, const FString& File)
{
	Impl->Set(Section, Key, File, DoubleToString(Value));
}

void FConfigCacheIni::SetString(const TCHAR* Section, const TCHAR* Key, const FString& Value, const FString& File)
{
	Impl->Set(Section, Key, File, Value);
}

bool FConfigCacheIni::RemoveKey(const TCHAR* Section, const TCHAR* Key, const FString& File)
{
	std::lock_guard Lock(Impl->Mutex);
	FConfigFile* ConfigFile = Impl->Files.Find(File);
	FConfigSection* ConfigSection = ConfigFile ? ConfigFile->Find(FString(Section)) : nullptr;
	// True only if the key existed; a section that becomes empty stays in the map.
	return ConfigSection && ConfigSection->Remove(FString(Key)) > 0;
}

void FConfigCacheIni::Clear()
{
	std::lock_guard Lock(Impl->Mutex);
	Impl->Files.Empty();
}
