// A model of what a power cut leaves of one folder: it logs every change made to the files in it
// (fed by FInMemoryFileManager once its StartPowerLossLog is called) and builds, on request, the
// states the disk may hold after a power cut at any point of that log.
//
// The model is that of a disk behind a page cache: a write is sure to be on the disk only once a
// sync of its file followed it; a file created, deleted or renamed in the folder only once a sync
// of the folder followed. Anything else may or may not have reached the disk, in any order, and a
// write may have reached it in part: some of its sectors (512 bytes or 4 KiB) and not others, the
// file's new size without the bytes (zeros), or nothing. A rename may reach the disk before the
// data of the file it names.
//
// The states built for each point of the log (every prefix of the changes):
//   - everything landed (what a kill leaves);
//   - the folder's changes landed and the unsynced data dropped, or zero-filled;
//   - the unsynced folder changes undone, with the data landed, dropped or zero-filled;
//   - the last write torn at 512-byte and 4 KiB sectors, with subsets of its sectors landed (all
//     subsets of up to 6 sectors; prefixes, suffixes, each one alone, each one missing and every
//     other one of more), and cut short after each landed prefix;
//   - before each sync and at the end, each 4 KiB page with unsynced writes lost (as the last sync
//     left it) while the rest landed.
// Equal states are built once. Threads: any; the log is locked.
#pragma once

#include "CoreMinimal.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// One file of a crash state.
struct FCrashFile
{
	FString Name;
	TArray<uint8> Bytes;
	// The model's number of the file (the same file keeps it across renames).
	int32 FileId = -1;
};

struct FCrashState
{
	// How the state came about, for messages: "after change 12 (Write x.replay @600+24), ...".
	std::string What;
	// The number of logged changes before the power cut.
	int32 Point = 0;
	TArray<FCrashFile> Files;

	const FCrashFile* Find(const FString& Name) const { return Files.FindByPredicate([&](const FCrashFile& File) { return File.Name == Name; }); }
	const FCrashFile* FindId(int32 FileId) const { return Files.FindByPredicate([&](const FCrashFile& File) { return File.FileId == FileId; }); }
};

class FPowerLossModel
{
public:
	enum class EChange : uint8
	{
		Link,
		Unlink,
		Rename,
		Truncate,
		Write,
		SyncFile,
		SyncFolder,
	};

	struct FChange
	{
		EChange Kind = EChange::Write;
		int32 FileId = -1;
		// Link, Unlink: the name; Rename: the old name, NewName the new one.
		FString Name;
		FString NewName;
		// Write: where; Truncate: the new size.
		int64 Offset = 0;
		TArray<uint8> Bytes;

		static FChange Make(EChange Kind, int32 FileId = -1, const FString& Name = FString(), const FString& NewName = FString(), int64 Offset = 0)
		{
			FChange Change;
			Change.Kind = Kind;
			Change.FileId = FileId;
			Change.Name = Name;
			Change.NewName = NewName;
			Change.Offset = Offset;
			return Change;
		}
	};

	// Where a file that was on the disk under some name went by a point of the log.
	enum class EFate : uint8
	{
		// Still has a name (perhaps another one, after a rename).
		Named,
		// Deleted.
		Deleted,
		// Another file was renamed over it: that file took its place.
		Replaced,
	};

	// Folder: the folder's path (a trailing '/' is ignored). Files: what it holds at the start, all
	// of it on the disk.
	FPowerLossModel(const FString& InFolder, const TArray<FCrashFile>& Files) : Folder(TrimSlash(InFolder))
	{
		for (const FCrashFile& File : Files)
		{
			const int32 Id = static_cast<int32>(InitialBytes.size());
			InitialBytes.push_back(File.Bytes);
			InitialNames[File.Name] = Id;
			Names[File.Name] = Id;
		}
	}

	// The name of Path inside the folder, or empty when Path is not directly in it.
	FString NameIn(const FString& Path) const
	{
		int32 Slash = INDEX_NONE;
		if (!Path.FindLastChar(u'/', Slash) || TrimSlash(Path.Left(Slash)) != Folder)
		{
			return FString();
		}
		return Path.Mid(Slash + 1);
	}
	bool IsFolder(const FString& Path) const { return TrimSlash(Path) == Folder; }

	// The hooks of the file manager, called after the call succeeded. A writer's file id is
	// returned (-1 when the file is not in the folder) and given back with each of its writes.
	int32 OnWriterOpened(const FString& Path, bool bTruncated)
	{
		const FString Name = NameIn(Path);
		if (Name.IsEmpty())
		{
			return -1;
		}
		std::lock_guard Lock(Mutex);
		auto Found = Names.find(Name);
		int32 Id = Found != Names.end() ? Found->second : -1;
		if (Id < 0)
		{
			Id = static_cast<int32>(InitialBytes.size());
			InitialBytes.emplace_back();
			Names[Name] = Id;
			Add(FChange::Make(EChange::Link, Id, Name));
		}
		if (bTruncated)
		{
			Add(FChange::Make(EChange::Truncate, Id, FString(), FString(), 0));
		}
		return Id;
	}
	void OnWrite(int32 FileId, int64 Offset, const void* Data, int64 Num)
	{
		if (FileId < 0 || Num <= 0)
		{
			return;
		}
		std::lock_guard Lock(Mutex);
		FChange Change = FChange::Make(EChange::Write, FileId, FString(), FString(), Offset);
		Change.Bytes = TArray<uint8>(static_cast<const uint8*>(Data), static_cast<int32>(Num));
		Add(std::move(Change));
	}
	void OnSyncFile(const FString& Path)
	{
		std::lock_guard Lock(Mutex);
		auto Found = Names.find(NameIn(Path));
		if (Found != Names.end())
		{
			Add(FChange::Make(EChange::SyncFile, Found->second));
		}
	}
	void OnSyncFolder(const FString& Path)
	{
		if (IsFolder(Path))
		{
			std::lock_guard Lock(Mutex);
			Add(FChange::Make(EChange::SyncFolder));
		}
	}
	void OnDelete(const FString& Path)
	{
		std::lock_guard Lock(Mutex);
		const FString Name = NameIn(Path);
		auto Found = Names.find(Name);
		if (Found != Names.end())
		{
			Add(FChange::Make(EChange::Unlink, Found->second, Name));
			Names.erase(Found);
		}
	}
	// Contents: the moved file's bytes, for a file moved in from outside the folder.
	void OnMove(const FString& Dest, const FString& Src, const TArray<uint8>& Contents)
	{
		std::lock_guard Lock(Mutex);
		const FString From = NameIn(Src);
		const FString To = NameIn(Dest);
		auto Found = Names.find(From);
		const bool bFromTracked = !From.IsEmpty() && Found != Names.end();
		if (bFromTracked && !To.IsEmpty())
		{
			const int32 Id = Found->second;
			Add(FChange::Make(EChange::Rename, Id, From, To));
			Names.erase(From);
			Names[To] = Id;
		}
		else if (bFromTracked)
		{
			Add(FChange::Make(EChange::Unlink, Found->second, From));
			Names.erase(Found);
		}
		else if (!To.IsEmpty())
		{
			const int32 Id = static_cast<int32>(InitialBytes.size());
			InitialBytes.emplace_back();
			Add(FChange::Make(EChange::Link, Id, To));
			FChange Write = FChange::Make(EChange::Write, Id);
			Write.Bytes = Contents;
			Add(std::move(Write));
			Names[To] = Id;
		}
	}

	// The number of changes logged so far: a point of the log, to note when something was
	// reported done.
	int32 GetPoint() const
	{
		std::lock_guard Lock(Mutex);
		return static_cast<int32>(Changes.size());
	}
	std::vector<FChange> GetChanges() const
	{
		std::lock_guard Lock(Mutex);
		return Changes;
	}

	// Every state of the points From to To (-1: the end) of the log, each built once.
	TArray<FCrashState> BuildCrashStates(int32 From = 0, int32 To = -1) const
	{
		std::lock_guard Lock(Mutex);
		const int32 Last = To < 0 ? static_cast<int32>(Changes.size()) : std::min<int32>(To, static_cast<int32>(Changes.size()));
		TArray<FCrashState> States;
		std::set<std::string> Seen;
		auto Keep = [&](FCrashState&& State) {
			std::string Key;
			for (const FCrashFile& File : State.Files)
			{
				Key += File.Name.ToUtf8();
				Key.push_back('\0');
				Key += std::to_string(File.Bytes.Num());
				Key.push_back('\0');
				Key.append(reinterpret_cast<const char*>(File.Bytes.GetData()), static_cast<size_t>(File.Bytes.Num()));
			}
			if (Seen.insert(std::move(Key)).second)
			{
				States.Add(std::move(State));
			}
		};
		for (int32 Point = std::max(From, 0); Point <= Last; ++Point)
		{
			const std::string After = Point == 0 ? std::string("before any change") : "after change " + std::to_string(Point - 1) + " (" + Describe(Changes[Point - 1]) + ")";
			for (const FPolicy& Policy : Policies())
			{
				Keep(Build(Point, Policy, After + ", " + Policy.What));
			}
			if (Point > 0 && Changes[Point - 1].Kind == EChange::Write)
			{
				AddTornStates(Point, After, Keep);
			}
			const bool bBeforeSync = Point == Last || (Point < static_cast<int32>(Changes.size()) && (Changes[Point].Kind == EChange::SyncFile || Changes[Point].Kind == EChange::SyncFolder));
			if (bBeforeSync)
			{
				AddLostPageStates(Point, After, Keep);
			}
		}
		return States;
	}

	// What is sure to be on the disk at Point: the folder's synced entries with the files' synced
	// bytes.
	FCrashState BuildSyncedState(int32 Point) const
	{
		std::lock_guard Lock(Mutex);
		return Build(Point, FPolicy{false, EData::Drop, "only what was synced"}, "synced");
	}

	// Where the file FileId went by Point, and (when it still has a name) its names then.
	EFate GetFate(int32 FileId, int32 Point, TArray<FString>& OutNames) const
	{
		std::lock_guard Lock(Mutex);
		std::map<FString, int32> At = InitialNames;
		EFate Fate = EFate::Named;
		for (int32 Index = 0; Index < Point && Index < static_cast<int32>(Changes.size()); ++Index)
		{
			const FChange& Change = Changes[Index];
			if (Change.Kind == EChange::Link)
			{
				At[Change.Name] = Change.FileId;
			}
			else if (Change.Kind == EChange::Unlink)
			{
				if (Change.FileId == FileId)
				{
					Fate = EFate::Deleted;
				}
				At.erase(Change.Name);
			}
			else if (Change.Kind == EChange::Rename)
			{
				auto Over = At.find(Change.NewName);
				if (Over != At.end() && Over->second == FileId && Change.FileId != FileId)
				{
					Fate = EFate::Replaced;
				}
				At.erase(Change.Name);
				At[Change.NewName] = Change.FileId;
			}
		}
		OutNames.Reset();
		for (const auto& [Name, Id] : At)
		{
			if (Id == FileId)
			{
				OutNames.Add(Name);
			}
		}
		return OutNames.IsEmpty() ? Fate : EFate::Named;
	}

	static std::string Describe(const FChange& Change)
	{
		switch (Change.Kind)
		{
		case EChange::Link: return "create " + Change.Name.ToUtf8();
		case EChange::Unlink: return "delete " + Change.Name.ToUtf8();
		case EChange::Rename: return "rename " + Change.Name.ToUtf8() + " to " + Change.NewName.ToUtf8();
		case EChange::Truncate: return "truncate file " + std::to_string(Change.FileId);
		case EChange::Write: return "write file " + std::to_string(Change.FileId) + " @" + std::to_string(Change.Offset) + "+" + std::to_string(Change.Bytes.Num());
		case EChange::SyncFile: return "sync file " + std::to_string(Change.FileId);
		case EChange::SyncFolder: return "sync folder";
		}
		return "?";
	}

private:
	enum class EData : uint8
	{
		Land,
		Drop,
		Zero,
	};
	struct FPolicy
	{
		// Unsynced folder changes land.
		bool bFolderLands = true;
		// What becomes of unsynced writes.
		EData Data = EData::Land;
		const char* What = "";
	};
	static const std::vector<FPolicy>& Policies()
	{
		static const std::vector<FPolicy> All = {
			{true, EData::Land, "everything landed"},
			{true, EData::Drop, "unsynced data lost"},
			{true, EData::Zero, "unsynced data zero-filled"},
			{false, EData::Land, "unsynced folder changes undone"},
			{false, EData::Drop, "only what was synced"},
			{false, EData::Zero, "unsynced folder changes undone, unsynced data zero-filled"},
		};
		return All;
	}

	// How one write lands in part: the byte ranges of it that land, and whether the file takes its
	// new size (the rest reading as zeros) or ends at CutAt (>= 0).
	struct FPartial
	{
		int32 Change = -1;
		std::vector<std::pair<int64, int64>> Landed;
		int64 CutAt = -1;
	};

	static FString TrimSlash(const FString& Path)
	{
		FString Trimmed = Path;
		while (Trimmed.Len() > 1 && Trimmed.EndsWith(u"/", ESearchCase::CaseSensitive))
		{
			Trimmed = Trimmed.LeftChop(1);
		}
		return Trimmed;
	}

	void Add(FChange&& Change) { Changes.push_back(std::move(Change)); }

	// Whether each change before Point is sure to be on the disk there.
	std::vector<bool> DurableBefore(int32 Point) const
	{
		std::vector<bool> Durable(static_cast<size_t>(Point), false);
		bool bFolderSynced = false;
		std::set<int32> SyncedFiles;
		for (int32 Index = Point - 1; Index >= 0; --Index)
		{
			const FChange& Change = Changes[Index];
			switch (Change.Kind)
			{
			case EChange::SyncFolder: bFolderSynced = true; break;
			case EChange::SyncFile: SyncedFiles.insert(Change.FileId); break;
			case EChange::Link:
			case EChange::Unlink:
			case EChange::Rename: Durable[Index] = bFolderSynced; break;
			case EChange::Truncate:
			case EChange::Write: Durable[Index] = SyncedFiles.count(Change.FileId) > 0; break;
			}
		}
		return Durable;
	}

	static void WriteAt(TArray<uint8>& File, int64 Offset, const uint8* Data, int64 Num)
	{
		if (File.Num() < Offset + Num)
		{
			File.SetNumZeroed(static_cast<int32>(Offset + Num));
		}
		std::copy(Data, Data + Num, File.GetData() + Offset);
	}
	static void GrowTo(TArray<uint8>& File, int64 Size)
	{
		if (File.Num() < Size)
		{
			File.SetNumZeroed(static_cast<int32>(Size));
		}
	}

	// Every file's bytes and the folder's names as a power cut at Point leaves them under Policy
	// (and Partial, for the one write that lands in part).
	void Evaluate(int32 Point, const FPolicy& Policy, const FPartial* Partial, std::vector<TArray<uint8>>& OutBytes, std::map<FString, int32>& OutNames) const
	{
		const std::vector<bool> Durable = DurableBefore(Point);
		OutBytes = InitialBytes;
		OutNames = InitialNames;
		for (int32 Index = 0; Index < Point; ++Index)
		{
			const FChange& Change = Changes[Index];
			const bool bDurable = Durable[Index];
			const bool bNameLands = bDurable || Policy.bFolderLands;
			switch (Change.Kind)
			{
			case EChange::Link:
				if (bNameLands)
				{
					OutNames[Change.Name] = Change.FileId;
				}
				break;
			case EChange::Unlink:
				if (bNameLands)
				{
					OutNames.erase(Change.Name);
				}
				break;
			case EChange::Rename:
				if (bNameLands)
				{
					OutNames.erase(Change.Name);
					OutNames[Change.NewName] = Change.FileId;
				}
				break;
			case EChange::Truncate:
				if (bDurable || Policy.Data != EData::Drop)
				{
					TArray<uint8>& File = OutBytes[Change.FileId];
					File.SetNum(static_cast<int32>(std::min<int64>(File.Num(), Change.Offset)));
				}
				break;
			case EChange::Write:
			{
				TArray<uint8>& File = OutBytes[Change.FileId];
				const int64 End = Change.Offset + Change.Bytes.Num();
				if (Partial && Partial->Change == Index)
				{
					GrowTo(File, Partial->CutAt >= 0 ? Partial->CutAt : End);
					for (const auto& [From, To] : Partial->Landed)
					{
						WriteAt(File, From, Change.Bytes.GetData() + (From - Change.Offset), To - From);
					}
				}
				else if (bDurable || Policy.Data == EData::Land)
				{
					WriteAt(File, Change.Offset, Change.Bytes.GetData(), Change.Bytes.Num());
				}
				else if (Policy.Data == EData::Zero)
				{
					GrowTo(File, End);
				}
				break;
			}
			case EChange::SyncFile:
			case EChange::SyncFolder: break;
			}
		}
	}

	static FCrashState MakeState(int32 Point, std::string What, const std::vector<TArray<uint8>>& Bytes, const std::map<FString, int32>& Names)
	{
		FCrashState State;
		State.What = std::move(What);
		State.Point = Point;
		for (const auto& [Name, Id] : Names)
		{
			State.Files.Add(FCrashFile{Name, Bytes[Id], Id});
		}
		return State;
	}

	FCrashState Build(int32 Point, const FPolicy& Policy, std::string What, const FPartial* Partial = nullptr) const
	{
		std::vector<TArray<uint8>> Bytes;
		std::map<FString, int32> Names;
		Evaluate(Point, Policy, Partial, Bytes, Names);
		return MakeState(Point, std::move(What), Bytes, Names);
	}

	// The sectors of Size bytes that the write touches, clipped to it.
	static std::vector<std::pair<int64, int64>> Sectors(const FChange& Change, int64 Size)
	{
		std::vector<std::pair<int64, int64>> Found;
		const int64 End = Change.Offset + Change.Bytes.Num();
		for (int64 From = Change.Offset; From < End;)
		{
			const int64 To = std::min(End, (From / Size + 1) * Size);
			Found.emplace_back(From, To);
			From = To;
		}
		return Found;
	}

	template <typename KeepType>
	void AddTornStates(int32 Point, const std::string& After, KeepType& Keep) const
	{
		const int32 Index = Point - 1;
		const FChange& Change = Changes[Index];
		const FPolicy Everything = Policies()[0];
		for (const int64 SectorSize : {int64(512), int64(4096)})
		{
			const std::vector<std::pair<int64, int64>> All = Sectors(Change, SectorSize);
			const int32 Count = static_cast<int32>(All.size());
			if (Count < 2)
			{
				continue;
			}
			std::vector<std::vector<bool>> Masks;
			if (Count <= 6)
			{
				for (uint32 Bits = 1; Bits + 1 < (1u << Count); ++Bits)
				{
					std::vector<bool> Mask(static_cast<size_t>(Count));
					for (int32 Sector = 0; Sector < Count; ++Sector)
					{
						Mask[Sector] = (Bits >> Sector) & 1;
					}
					Masks.push_back(std::move(Mask));
				}
			}
			else
			{
				for (int32 Split = 1; Split < Count; ++Split)
				{
					std::vector<bool> Prefix(static_cast<size_t>(Count), false);
					std::vector<bool> Suffix(static_cast<size_t>(Count), false);
					for (int32 Sector = 0; Sector < Count; ++Sector)
					{
						Prefix[Sector] = Sector < Split;
						Suffix[Sector] = Sector >= Split;
					}
					Masks.push_back(Prefix);
					Masks.push_back(Suffix);
				}
				for (int32 Odd = 0; Odd < Count; ++Odd)
				{
					std::vector<bool> Alone(static_cast<size_t>(Count), false);
					Alone[Odd] = true;
					Masks.push_back(Alone);
					Alone.flip();
					Masks.push_back(Alone);
				}
				for (const int32 Parity : {0, 1})
				{
					std::vector<bool> Every(static_cast<size_t>(Count), false);
					for (int32 Sector = Parity; Sector < Count; Sector += 2)
					{
						Every[Sector] = true;
					}
					Masks.push_back(Every);
				}
			}
			for (const std::vector<bool>& Mask : Masks)
			{
				FPartial Partial;
				Partial.Change = Index;
				std::string Landed;
				for (int32 Sector = 0; Sector < Count; ++Sector)
				{
					if (Mask[Sector])
					{
						Partial.Landed.push_back(All[Sector]);
					}
					Landed.push_back(Mask[Sector] ? '1' : '0');
				}
				Keep(Build(Point, Everything, After + ", torn at " + std::to_string(SectorSize) + "-byte sectors, landed " + Landed, &Partial));
				const bool bPrefix = Mask[0] && std::is_sorted(Mask.begin(), Mask.end(), std::greater<bool>());
				if (bPrefix)
				{
					Partial.CutAt = Partial.Landed.back().second;
					Keep(Build(Point, Everything, After + ", cut at " + std::to_string(Partial.CutAt) + " after sectors " + Landed, &Partial));
				}
			}
		}
	}

	// A page is written back whole, with every write made to it so far: one that never was holds
	// what the disk had of it at the last sync (zeros past the synced size) while the rest of the
	// file landed.
	template <typename KeepType>
	void AddLostPageStates(int32 Point, const std::string& After, KeepType& Keep) const
	{
		constexpr int64 PageSize = 4096;
		const std::vector<bool> Durable = DurableBefore(Point);
		std::set<std::pair<int32, int64>> Pages;
		for (int32 Index = 0; Index < Point; ++Index)
		{
			const FChange& Change = Changes[Index];
			if (Change.Kind == EChange::Write && !Durable[Index])
			{
				for (const auto& [From, To] : Sectors(Change, PageSize))
				{
					Pages.insert({Change.FileId, From / PageSize * PageSize});
				}
			}
		}
		if (Pages.empty())
		{
			return;
		}
		std::vector<TArray<uint8>> Landed;
		std::vector<TArray<uint8>> Synced;
		std::map<FString, int32> Names;
		std::map<FString, int32> SyncedNames;
		Evaluate(Point, Policies()[0], nullptr, Landed, Names);
		Evaluate(Point, FPolicy{false, EData::Drop, ""}, nullptr, Synced, SyncedNames);
		for (const auto& [FileId, Page] : Pages)
		{
			std::vector<TArray<uint8>> Bytes = Landed;
			TArray<uint8>& File = Bytes[FileId];
			const TArray<uint8>& Old = Synced[FileId];
			for (int64 Byte = Page; Byte < std::min<int64>(Page + PageSize, File.Num()); ++Byte)
			{
				File[static_cast<int32>(Byte)] = Byte < Old.Num() ? Old[static_cast<int32>(Byte)] : 0;
			}
			Keep(MakeState(Point, After + ", lost the page at " + std::to_string(Page) + " of file " + std::to_string(FileId), Bytes, Names));
		}
	}

	mutable std::mutex Mutex;
	FString Folder;
	// Every file's bytes at the start (empty for those made later), by file id.
	std::vector<TArray<uint8>> InitialBytes;
	std::map<FString, int32> InitialNames;
	// The folder as the changes logged so far left it.
	std::map<FString, int32> Names;
	std::vector<FChange> Changes;
};
