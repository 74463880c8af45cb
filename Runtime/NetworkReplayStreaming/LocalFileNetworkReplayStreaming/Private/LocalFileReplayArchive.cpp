/*
 * Keeps a small text record beside a replay, tying a location, stored size and checksum given by
 * the caller to the replay's size and modification time. WriteRecord puts it in place through a
 * temporary file, and ReadRecord parses it back. IsArchived compares the recorded size and time
 * with the file's present ones, so a replay changed since then no longer counts as archived.
 */
#include "LocalFileReplayArchive.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayNames.h"
#include "Misc/Paths.h"

#include <cstdlib>
#include <string>

namespace LocalFileReplayArchive
{
	namespace
	{
		// The first line; a record of another form is not taken for this one.
		constexpr const char* Magic = "localreplay-archive 1";
		constexpr int64 MaxRecordBytes = 64 * 1024;

		std::string Field(const std::string& Text, const std::string& Name)
		{
			// The leading line break ties the name to the start of a line; the first field has one
			// too, since the magic line precedes it. A missing field and an empty one both come
			// back empty.
			const std::string Key = "\n" + Name + "=";
			const size_t At = Text.find(Key);
			if (At == std::string::npos)
			{
				return std::string();
			}
			const size_t Start = At + Key.size();
			const size_t End = Text.find('\n', Start);
			return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
		}
	}

	FString GetArchivedFilename(const FString& ReplayFilename)
	{
		return ReplayFilename + u".archived";
	}

	bool WriteRecord(const FString& ReplayFilename, const FString& Location, int64 StoredSize, const FString& StoredChecksum)
	{
		IFileManager& Files = IFileManager::Get();
		const int64 ReplaySize = Files.FileSize(ReplayFilename);
		const FDateTime ReplayModified = Files.GetTimeStamp(ReplayFilename);
		if (ReplaySize < 0)
		{
			return false;
		}
		const std::string Text = std::string(Magic) + "\nlocation=" + Location.ToUtf8() + "\nstored-size=" + std::to_string(StoredSize) + "\nstored-checksum=" +
			StoredChecksum.ToUtf8() + "\nreplay-size=" + std::to_string(ReplaySize) + "\nreplay-modified=" + std::to_string(ReplayModified.GetTicks()) + "\n";
		const FString Record = GetArchivedFilename(ReplayFilename);
		FString Temporary;
		std::unique_ptr<FArchive> Writer = Files.CreateTemporaryFileWriter(Record, FString(u".tmp"), Temporary, -1);
		if (!Writer)
		{
			return false;
		}
		Writer->Serialize(const_cast<char*>(Text.data()), static_cast<int64>(Text.size()));
		const bool bWritten = Writer->Close();
		Writer.reset();
		// The order matters: content reaches the disk before the rename, so a power cut can't
		// leave the record's name on half-written text. A failure at any step skips the later
		// ones.
		if (!bWritten || !Files.SyncFile(Temporary) || !Files.Move(Record, Temporary, true, false, false, false))
		{
			Files.Delete(Temporary, false, true, true);
			return false;
		}
		// The rename itself lasts only once the directory is synced; false here still leaves the
		// new record in place.
		return Files.SyncDirectory(FPaths::GetPath(Record));
	}

	bool ReadRecord(const FString& ReplayFilename, FLocalFileArchiveRecord& OutRecord)
	{
		std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(GetArchivedFilename(ReplayFilename), FILEREAD_NoFollow);
		if (!Reader || Reader->TotalSize() > MaxRecordBytes)
		{
			return false;
		}
		std::string Text(static_cast<size_t>(Reader->TotalSize()), '\0');
		Reader->Serialize(Text.data(), static_cast<int64>(Text.size()));
		// Matches at position 0 only, line break included, so "localreplay-archive 10" is refused.
		if (Reader->IsError() || Text.rfind(std::string(Magic) + "\n", 0) != 0)
		{
			return false;
		}
		const std::string Location = Field(Text, "location");
		const std::string StoredSize = Field(Text, "stored-size");
		const std::string ReplaySize = Field(Text, "replay-size");
		const std::string ReplayModified = Field(Text, "replay-modified");
		// The checksum is not required: a record without one is accepted and gives an empty
		// StoredChecksum.
		if (Location.empty() || StoredSize.empty() || ReplaySize.empty() || ReplayModified.empty())
		{
			return false;
		}
		OutRecord.Location = FString::FromUtf8(Location);
		OutRecord.StoredSize = std::strtoll(StoredSize.c_str(), nullptr, 10);
		OutRecord.StoredChecksum = FString::FromUtf8(Field(Text, "stored-checksum"));
		OutRecord.ReplaySize = std::strtoll(ReplaySize.c_str(), nullptr, 10);
		OutRecord.ReplayModified = FDateTime(std::strtoll(ReplayModified.c_str(), nullptr, 10));
		return true;
	}

	bool IsArchived(const FString& ReplayFilename, FLocalFileArchiveRecord* OutRecord)
	{
		FLocalFileArchiveRecord Record;
		if (!ReadRecord(ReplayFilename, Record))
		{
			return false;
		}
		IFileManager& Files = IFileManager::Get();
		// A missing replay can't match, as WriteRecord refuses negative sizes.
		const bool bSame = Record.ReplaySize == Files.FileSize(ReplayFilename) && Record.ReplayModified == Files.GetTimeStamp(ReplayFilename);
		if (bSame && OutRecord)
		{
			*OutRecord = Record;
		}
		return bSame;
	}
}
