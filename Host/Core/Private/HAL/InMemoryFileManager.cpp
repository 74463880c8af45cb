/*
 * Keeps a whole file system as a tree of nodes in memory and can act out a power cut on it. Each
 * path call takes the state's one mutex, splits the path into components and walks the tree from
 * the root; the readers and writers it hands out share that state and lock it again when they
 * touch a file's bytes. Every node holds its current content beside the content of its last sync,
 * and a power cut puts the synced side back. So a new file survives a cut only after both its own
 * sync and a sync of the folder that names it. Writes, deletions, moves and syncs are also
 * reported to the newest power-loss log, if one was started.
 */
#include "HAL/InMemoryFileManager.h"
#include "Wildcard.h"

#include "Logging/LogMacros.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogFileManager, Log, All);

namespace
{
	// What an identity of this file system carries as its device, so that it never equals one of
	// the real disk's.
	constexpr uint64 MemoryDevice = 0x6d656d6f7279ull;
	constexpr uint32 DefaultFileMode = 0644;
	constexpr uint32 DefaultFolderMode = 0755;

	// One file or folder. It doesn't know its own name, which is just the key in the parent's
	// Entries, so a rename or deletion leaves open archives with the same node, bytes and Id.
	struct FNode
	{
		uint64 Id = 0;
		bool bFolder = false;
		uint32 Mode = DefaultFileMode;
		int64 ModifiedNs = 0;
		int64 ChangedNs = 0;
		// A file's bytes as written, and as its last sync left them on the disk.
		std::vector<uint8> Bytes;
		// Not counted in Used, which follows Bytes alone.
		std::vector<uint8> Synced;
		// A folder's entries, and those its last sync left on the disk.
		std::map<std::string, std::shared_ptr<FNode>> Entries;
		// Points at the same nodes as Entries, not at copies: it preserves which names exist,
		// while what a file holds after a cut comes from that file's own Synced.
		std::map<std::string, std::shared_ptr<FNode>> SyncedEntries;
		// Open writers holding the file's lock.
		int32 Locks = 0;
		// The volume's count of bytes in use, which holds Bytes while the node lives (a deleted
		// file's bytes are freed with its last holder, which may be an archive on any thread).
		std::shared_ptr<std::atomic<int64>> Used;

		~FNode()
		{
			if (Used)
			{
				*Used -= static_cast<int64>(Bytes.size());
			}
		}
		// Changes of size go through here or Resize, so that Used moves with them; assigning Bytes
		// directly would leave the destructor subtracting a size that was never added.
		void SetBytes(std::vector<uint8> NewBytes)
		{
			*Used += static_cast<int64>(NewBytes.size()) - static_cast<int64>(Bytes.size());
			Bytes = std::move(NewBytes);
		}
		void Resize(size_t Size)
		{
			*Used += static_cast<int64>(Size) - static_cast<int64>(Bytes.size());
			// New bytes are zero, which is what fills the gap when a writer seeks past the end
			// before writing.
			Bytes.resize(Size, 0);
		}
	};

	using FNodePtr = std::shared_ptr<FNode>;

	// The components of a path, "." and ".." resolved; a relative path counts from the root.
	std::vector<std::string> SplitPath(const FString& Path)
	{
		// "/a/./b/../c" gives {a, c}: the empty part before the first slash and "." are dropped,
		// and ".." takes b off again. This works on the text alone, so the b need not exist. A
		// ".." at the root has nothing to take off and is ignored.
		std::vector<std::string> Parts;
		const std::string Text = Path.ToUtf8();
		size_t Start = 0;
		// Start may equal the size: after a trailing slash, or for an empty text, one last empty
		// part is cut and dropped. An empty path therefore yields no parts, just as "/" does,
		// which is why callers test IsEmpty themselves.
		while (Start <= Text.size())
		{
			size_t End = Text.find('/', Start);
			if (End == std::string::npos)
			{
				End = Text.size();
			}
			const std::string Part = Text.substr(Start, End - Start);
			if (Part == "..")
			{
				if (!Parts.empty())
				{
					Parts.pop_back();
				}
			}
			else if (!Part.empty() && Part != ".")
			{
				Parts.push_back(Part);
			}
			Start = End + 1;
		}
		return Parts;
	}

	// Gives the logs one spelling for each path: {a, b} becomes "/a/b", and no parts become "/".
	FString JoinPath(const std::vector<std::string>& Parts)
	{
		std::string Text;
		for (const std::string& Part : Parts)
		{
			Text += "/" + Part;
		}
		return FString::FromUtf8(Text.empty() ? std::string("/") : Text);
	}

	// True when no write bit is set for owner, group or others: 0444 is read-only, while 0644 &
	// 0222 leaves 0200 and is not.
	bool IsReadOnly(const FNode& Node) { return (Node.Mode & 0222) == 0; }
}

// Shared by the manager and its archives, so an archive may outlive the manager. The methods here
// take no lock themselves; callers already hold Mutex, which is not recursive.
struct FInMemoryFileManager::FState
{
	std::mutex Mutex;
	FNodePtr Root;
	uint64 Capacity = 0;
	// Atomic because the last holder of a node may let it go without holding Mutex. Each node has
	// its own share, so the counter still exists when Root is torn down after this member.
	std::shared_ptr<std::atomic<int64>> Used = std::make_shared<std::atomic<int64>>(0);
	uint64 NextId = 1;
	int64 LastStampNs = 0;
	// Raised by every power cut: archives of an earlier one are dead.
	uint64 Generation = 0;
	std::mt19937_64 Random{std::random_device{}()};
	// Every log handed out (they stay valid); the last one is fed.
	std::vector<std::shared_ptr<FPowerLossModel>> Logs;

	FPowerLossModel* Log() const { return Logs.empty() ? nullptr : Logs.back().get(); }

	// A stamp later than every one before, so that each change shows.
	int64 StampNow()
	{
		const int64 Now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
		// If the last stamp was 1000 and the clock still says 1000, the result is 1001; if the
		// clock then steps back to 900, it is 1002.
		LastStampNs = std::max(Now, LastStampNs + 1);
		return LastStampNs;
	}

	FNodePtr MakeNode(bool bFolder, uint32 Mode)
	{
		FNodePtr Node = std::make_shared<FNode>();
		// Ids are never handed out twice, so a file deleted and created again under the same name
		// has a new identity.
		Node->Id = NextId++;
		Node->bFolder = bFolder;
		Node->Mode = Mode;
		Node->Used = Used;
		Node->ModifiedNs = Node->ChangedNs = StampNow();
		return Node;
	}

	// Walks the first Count parts. None gives the root, and a missing part ends the loop with
	// null. For "/a/b" where a is a file, the second round finds that a is no folder and returns
	// null.
	FNodePtr Find(const std::vector<std::string>& Parts, size_t Count) const
	{
		FNodePtr Node = Root;
		for (size_t Index = 0; Index < Count && Node; ++Index)
		{
			if (!Node->bFolder)
			{
				return nullptr;
			}
			auto Found = Node->Entries.find(Parts[Index]);
			Node = Found != Node->Entries.end() ? Found->second : nullptr;
		}
		return Node;
	}
	FNodePtr Find(const std::vector<std::string>& Parts) const { return Find(Parts, Parts.size()); }
	FNodePtr Find(const FString& Path) const { return Find(SplitPath(Path)); }
	FNodePtr FindFile(const FString& Path) const
	{
		FNodePtr Node = Find(Path);
		return Node && !Node->bFolder ? Node : nullptr;
	}
	// The folder holding the last component of Parts, or null.
	FNodePtr FindParent(const std::vector<std::string>& Parts) const
	{
		// The root has no parent. Callers rely on this: a non-null result means Parts.back() may
		// be used.
		if (Parts.empty())
		{
			return nullptr;
		}
		FNodePtr Parent = Find(Parts, Parts.size() - 1);
		return Parent && Parent->bFolder ? Parent : nullptr;
	}

	// The folder at Parts[0, Count), made with its parents when missing; null when a file is in
	// the way.
	FNodePtr MakeFolders(const std::vector<std::string>& Parts, size_t Count)
	{
		FNodePtr Node = Root;
		for (size_t Index = 0; Index < Count; ++Index)
		{
			auto Found = Node->Entries.find(Parts[Index]);
			// Once one folder is missing, all below it is new and empty, so a file can be in the
			// way only before anything has been made. A null return thus leaves the tree
			// unchanged.
			if (Found == Node->Entries.end())
			{
				FNodePtr Folder = MakeNode(true, DefaultFolderMode);
				Node->Entries[Parts[Index]] = Folder;
				Node->ModifiedNs = Node->ChangedNs = StampNow();
				Node = Folder;
			}
			else if (Found->second->bFolder)
			{
				Node = Found->second;
			}
			else
			{
				return nullptr;
			}
		}
		return Node;
	}

	// Never below zero, since a negative count would turn into a huge unsigned one and make the
	// disk look full.
	uint64 UsedBytes() const { return static_cast<uint64>(std::max<int64>(*Used, 0)); }

	void Touch(FNode& Node) { Node.ModifiedNs = Node.ChangedNs = StampNow(); }
};

// The archives share the file system's state and lock it for every call.
class FInMemoryFileManager::FFileArchive final : public FArchive
{
public:
	// Runs with the mutex already held by the manager's method, so it must not lock. Size and
	// Generation are fixed here, for a reader's limit and for noticing a later power cut.
	FFileArchive(std::shared_ptr<FState> InState, FNodePtr InNode, const FString& InName, bool bSaving, int64 InPos, bool bInLocked, int32 InLogId)
		: State(std::move(InState)), Node(std::move(InNode)), Name(InName), Pos(InPos), Size(static_cast<int64>(Node->Bytes.size())), Generation(State->Generation),
		  bLocked(bInLocked), LogId(InLogId)
	{
		if (bSaving)
		{
			SetIsSaving(true);
		}
		else
		{
			SetIsLoading(true);
		}
		SetIsPersistent(true);
	}
	// Closing here gives back a lock the caller never released by hand. It takes the mutex, so an
	// archive must not be destroyed by code that holds it.
	virtual ~FFileArchive() override { Close(); }

	virtual void Serialize(void* V, int64 Num) override
	{
		std::lock_guard Lock(State->Mutex);
		if (Num < 0 || bClosed || !IsAlive())
		{
			SetError();
			return;
		}
		// After a failed write, later ones are dropped without moving Pos. A reader isn't stopped
		// by an earlier error: it may seek back and read again.
		if (Num == 0 || (IsSaving() && IsError()))
		{
			return;
		}
		if (IsLoading())
		{
			// A reader sees the size the file had when it was opened, and fails where it shrank.
			if (Pos > Size || Num > Size - Pos || Pos + Num > static_cast<int64>(Node->Bytes.size()))
			{
				SetError();
				return;
			}
			// The checks above compare Num with Size - Pos, so that a huge Num can't overflow the
			// sum. With 10 bytes and Pos at 8, a read of 4 fails because only 2 are left, and Pos
			// stays at 8.
			std::memcpy(V, Node->Bytes.data() + Pos, static_cast<size_t>(Num));
			Pos += Num;
			return;
		}
		const int64 End = Pos + Num;
		// Only bytes beyond the present end need space. Writing 4 bytes at 8 into a 10-byte file
		// ends at 12 and grows it by 2; writing them at 2 gives -4, so it passes even on a full
		// disk.
		const int64 Growth = End - static_cast<int64>(Node->Bytes.size());
		if (Growth > 0 && State->UsedBytes() + static_cast<uint64>(Growth) > State->Capacity)
		{
			// A full disk: the write fails, later ones are dropped.
			SetError();
			return;
		}
		if (Growth > 0)
		{
			Node->Resize(static_cast<size_t>(End));
		}
		std::memcpy(Node->Bytes.data() + Pos, V, static_cast<size_t>(Num));
		State->Touch(*Node);
		// LogId was given out by the log that was fed when this writer opened. If another has been
		// started since, the number means nothing there, so the write isn't reported.
		if (FPowerLossModel* Log = State->Log(); Log && LogId >= 0 && LogOwner == Log)
		{
			Log->OnWrite(LogId, Pos, V, Num);
		}
		Pos = End;
	}
	virtual void Seek(int64 InPos) override
	{
		if (InPos < 0)
		{
			SetError();
			return;
		}
		// Any position from zero up is accepted. Past the end, a reader fails at its next read,
		// and a writer fills the gap with zeros at its next write.
		Pos = InPos;
	}
	virtual int64 Tell() override { return Pos; }
	virtual int64 TotalSize() override
	{
		if (IsLoading())
		{
			return Size;
		}
		std::lock_guard Lock(State->Mutex);
		return static_cast<int64>(Node->Bytes.size());
	}
	// TotalSize takes the mutex for a writer, so this must not hold it.
	virtual bool AtEnd() override { return Pos >= TotalSize(); }
	virtual bool Close() override
	{
		std::lock_guard Lock(State->Mutex);
		if (!bClosed)
		{
			// The destructor calls Close again after an explicit one; the flag keeps Locks from
			// being lowered twice.
			bClosed = true;
			// A power cut has already set Locks to zero, so an archive from before it would push
			// the count to -1 or release a newer writer's lock.
			if (bLocked && IsAlive())
			{
				--Node->Locks;
			}
		}
		return !IsError();
	}
	virtual FString GetArchiveName() const override { return Name; }
	virtual bool GetFileIdentity(FFileIdentity& OutIdentity) override
	{
		std::lock_guard Lock(State->Mutex);
		if (bClosed || !IsAlive())
		{
			return false;
		}
		OutIdentity = FFileIdentity{MemoryDevice, Node->Id};
		return true;
	}
	virtual bool GetFileStamp(FFileStamp& OutStamp) override
	{
		std::lock_guard Lock(State->Mutex);
		if (bClosed || !IsAlive())
		{
			return false;
		}
		OutStamp = FFileStamp{static_cast<int64>(Node->Bytes.size()), Node->ModifiedNs, Node->ChangedNs, FFileIdentity{MemoryDevice, Node->Id}};
		return true;
	}

	// The log a writer's writes go to (the one fed when it was opened).
	FPowerLossModel* LogOwner = nullptr;

private:
	bool IsAlive() const { return Generation == State->Generation; }

	// State and Node must stay declared before Size and Generation: members are initialised in
	// declaration order, and those two read from them.
	std::shared_ptr<FState> State;
	FNodePtr Node;
	FString Name;
	int64 Pos = 0;
	// A reader's size at its open.
	int64 Size = 0;
	uint64 Generation = 0;
	bool bLocked = false;
	bool bClosed = false;
	int32 LogId = -1;
};

FInMemoryFileManager::FInMemoryFileManager(uint64 CapacityBytes) : State(std::make_shared<FState>())
{
	State->Capacity = CapacityBytes;
	// The root goes straight into State and is in no folder's entries.
	State->Root = State->MakeNode(true, DefaultFolderMode);
}

FInMemoryFileManager::~FInMemoryFileManager() = default;

std::unique_ptr<FArchive> FInMemoryFileManager::CreateFileReader(const FString& Filename, uint32 /*ReadFlags*/)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = State->Find(Filename);
	if (!Node || Filename.IsEmpty())
	{
		return nullptr;
	}
	if (Node->bFolder)
	{
		HOST_LOG(LogFileManager, Warning, u"Cannot read %s: it is a folder, not a regular file", Filename);
		return nullptr;
	}
	return std::make_unique<FFileArchive>(State, Node, Filename, false, 0, false, -1);
}

std::unique_ptr<FArchive> FInMemoryFileManager::CreateFileWriter(const FString& Filename, uint32 WriteFlags)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> Parts = SplitPath(Filename);
	// Without parts there is no leaf to create, as the path means the root itself.
	if (Parts.empty() || Filename.IsEmpty())
	{
		return nullptr;
	}
	// Missing parents are made. The refusals further down all need a node that exists already, so
	// they never leave new folders behind.
	const FNodePtr Parent = State->MakeFolders(Parts, Parts.size() - 1);
	if (!Parent)
	{
		return nullptr;
	}
	const std::string& Leaf = Parts.back();
	auto Found = Parent->Entries.find(Leaf);
	FNodePtr Node = Found != Parent->Entries.end() ? Found->second : nullptr;
	if (Node && Node->bFolder)
	{
		HOST_LOG(LogFileManager, Warning, u"Cannot write %s: it is a folder, not a regular file", Filename);
		return nullptr;
	}
	if (Node && (WriteFlags & (FILEWRITE_CreateNew | FILEWRITE_NewPrivate)))
	{
		HOST_LOG(LogFileManager, Warning, u"Cannot create %s: a file is there already", Filename);
		return nullptr;
	}
	if (Node && IsReadOnly(*Node))
	{
		if (!(WriteFlags & FILEWRITE_EvenIfReadOnly))
		{
			return nullptr;
		}
		// The file stays writable by its owner afterwards: 0444 becomes 0644.
		Node->Mode |= 0200;
	}
	// The lock binds only writers that ask for it; one opened without FILEWRITE_Lock gets in while
	// another holds the file.
	if (Node && (WriteFlags & FILEWRITE_Lock) && Node->Locks > 0)
	{
		return nullptr;
	}
	const bool bCreated = !Node;
	if (bCreated)
	{
		Node = State->MakeNode(false, (WriteFlags & FILEWRITE_NewPrivate) ? 0600 : DefaultFileMode);
		Parent->Entries[Leaf] = Node;
		State->Touch(*Parent);
	}
	// Truncation comes after every refusal, so an open that fails leaves the bytes alone. Synced
	// isn't touched, so a power cut before the next sync brings the old content back.
	const bool bTruncate = !(WriteFlags & FILEWRITE_Append);
	if (bTruncate && !Node->Bytes.empty())
	{
		Node->Resize(0);
		State->Touch(*Node);
	}
	const bool bLocked = (WriteFlags & FILEWRITE_Lock) != 0;
	if (bLocked)
	{
		++Node->Locks;
	}
	const FString Path = JoinPath(Parts);
	FPowerLossModel* Log = State->Log();
	const int32 LogId = Log ? Log->OnWriterOpened(Path, bTruncate) : -1;
	// The same node is shared, not copied, so readers already open see this writer's changes
	// within the size they started with. An appending writer starts at the current end.
	auto Writer = std::make_unique<FFileArchive>(State, Node, Filename, true, bTruncate ? 0 : static_cast<int64>(Node->Bytes.size()), bLocked, LogId);
	Writer->LogOwner = Log;
	return Writer;
}

std::unique_ptr<FArchive> FInMemoryFileManager::CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> Parts = SplitPath(Filename);
	const FNodePtr Parent = State->FindParent(Parts);
	// Unlike CreateFileWriter, this makes no folders: the parent has to exist.
	if (!Parent || Filename.IsEmpty())
	{
		return nullptr;
	}
	uint32 Bits = DefaultFileMode;
	if (Mode >= 0)
	{
		// Keeps the permission, set-id and sticky bits. With a negative Mode, the bits come from
		// the file now at Filename, so one at 0600 gets a 0600 temporary; without such a file the
		// default holds.
		Bits = static_cast<uint32>(Mode) & 07777;
	}
	else if (auto Found = Parent->Entries.find(Parts.back()); Found != Parent->Entries.end() && !Found->second->bFolder)
	{
		Bits = Found->second->Mode;
	}
	static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	std::string Leaf;
	do
	{
		// The tail is nine ASCII bytes, a dash and eight letters or digits, which lets the substr
		// below cut it off again by its byte length. For "save" with suffix ".tmp" the name is
		// "save.tmp-" and eight characters.
		Leaf = Parts.back() + Suffix.ToUtf8() + "-";
		for (int32 Index = 0; Index < 8; ++Index)
		{
			// One is taken off for the array's closing null character, which must not end up in a
			// name.
			Leaf.push_back(Alphabet[State->Random() % (sizeof(Alphabet) - 1)]);
		}
	} while (Parent->Entries.count(Leaf) > 0);
	const FNodePtr Node = State->MakeNode(false, Bits);
	Parent->Entries[Leaf] = Node;
	State->Touch(*Parent);
	std::vector<std::string> TemporaryParts = Parts;
	TemporaryParts.back() = Leaf;
	const FString Path = JoinPath(TemporaryParts);
	// The name as the caller would have built it: beside Filename, as given.
	OutTemporary = Filename + Suffix + FString::FromUtf8(Leaf.substr(Leaf.size() - 9));
	FPowerLossModel* Log = State->Log();
	const int32 LogId = Log ? Log->OnWriterOpened(Path, false) : -1;
	auto Writer = std::make_unique<FFileArchive>(State, Node, OutTemporary, true, 0, false, LogId);
	Writer->LogOwner = Log;
	return Writer;
}

bool FInMemoryFileManager::Delete(const FString& Filename, bool bRequireExists, bool bEvenReadOnly, bool bQuiet)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> Parts = SplitPath(Filename);
	const FNodePtr Parent = State->FindParent(Parts);
	if (Filename.IsEmpty() || !Parent || Parent->Entries.count(Parts.back()) == 0)
	{
		// A missing file counts as deleted unless the caller requires it to exist; an empty name
		// fails either way.
		return !bRequireExists && !Filename.IsEmpty();
	}
	auto Found = Parent->Entries.find(Parts.back());
	const FNode& Node = *Found->second;
	if (Node.bFolder || (!bEvenReadOnly && IsReadOnly(Node)))
	{
		if (!bQuiet)
		{
			HOST_LOG(LogFileManager, Warning, u"Cannot delete %s: %s", Filename, Node.bFolder ? u"it is a folder" : u"it is read-only");
		}
		return false;
	}
	// Node refers into this entry and may be freed here, so it can't be used below. The node lives
	// on if an archive has it open or the folder's last sync still lists it, and its bytes stay
	// counted until then.
	Parent->Entries.erase(Found);
	State->Touch(*Parent);
	if (FPowerLossModel* Log = State->Log())
	{
		Log->OnDelete(JoinPath(Parts));
	}
	return true;
}

bool FInMemoryFileManager::Move(const FString& Dest, const FString& Src, bool bReplace, bool bEvenIfReadOnly, bool /*bAttributes*/, bool /*bDoNotRetryOrError*/)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> SrcParts = SplitPath(Src);
	const std::vector<std::string> DestParts = SplitPath(Dest);
	const FNodePtr SrcParent = State->FindParent(SrcParts);
	if (Src.IsEmpty() || Dest.IsEmpty() || !SrcParent || DestParts.empty())
	{
		return false;
	}
	auto SrcFound = SrcParent->Entries.find(SrcParts.back());
	if (SrcFound == SrcParent->Entries.end() || SrcFound->second->bFolder)
	{
		return false;
	}
	// Compared after splitting, so "/a/x" and "/a/./x" are the same file. Going on would only
	// unlink and relink it.
	if (SrcParts == DestParts)
	{
		return true;
	}
	// Checked before any folder is made, so a refused move changes nothing.
	if (const FNodePtr Existing = State->Find(DestParts))
	{
		if (!bReplace || Existing->bFolder || (IsReadOnly(*Existing) && !bEvenIfReadOnly))
		{
			return false;
		}
	}
	const FNodePtr DestParent = State->MakeFolders(DestParts, DestParts.size() - 1);
	if (!DestParent)
	{
		return false;
	}
	// Holds the node while neither folder lists it. SrcFound is still valid although MakeFolders
	// may have added entries, because inserting into a std::map keeps its iterators.
	const FNodePtr Node = SrcFound->second;
	SrcParent->Entries.erase(SrcFound);
	// A file already at the destination loses its name here in the same step.
	DestParent->Entries[DestParts.back()] = Node;
	State->Touch(*SrcParent);
	State->Touch(*DestParent);
	// A move changes the file's place and not its content, so ModifiedNs stays.
	Node->ChangedNs = State->StampNow();
	if (FPowerLossModel* Log = State->Log())
	{
		const FString SrcPath = JoinPath(SrcParts);
		const bool bFromOutside = Log->NameIn(SrcPath).IsEmpty();
		// The bytes go along only when the log has no name for the source; otherwise the array is
		// empty.
		Log->OnMove(JoinPath(DestParts), SrcPath, bFromOutside ? TArray<uint8>(Node->Bytes.data(), static_cast<int32>(Node->Bytes.size())) : TArray<uint8>());
	}
	return true;
}

void FInMemoryFileManager::FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories)
{
	int32 Slash = INDEX_NONE;
	Wildcard.FindLastChar(u'/', Slash);
	const FString Folder = Slash == INDEX_NONE ? FString(u".") : Slash == 0 ? FString(u"/") : Wildcard.Left(Slash);
	std::string Pattern = Wildcard.Mid(Slash + 1).ToUtf8();
	// "*.*" is widened so that names without a dot match too.
	if (Pattern.empty() || Pattern == "*.*")
	{
		Pattern = "*";
	}
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = State->Find(Folder);
	if (!Node || !Node->bFolder)
	{
		return;
	}
	// The map keeps the names sorted by their bytes, as the real listing sorts them.
	TArray<FString> Found;
	for (const auto& [Name, Entry] : Node->Entries)
	{
		if (HostPrivate::MatchesWildcard(Pattern.c_str(), Name.c_str()) && ((bFiles && !Entry->bFolder) || (bDirectories && Entry->bFolder)))
		{
			Found.Add(FString::FromUtf8(Name));
		}
	}
	Found.Sort([](const FString& A, const FString& B) { return A < B; });
	// Results are added to what the caller's array already holds.
	Result.Append(Found);
}

FDateTime FInMemoryFileManager::GetTimeStamp(const FString& Filename)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Filename.IsEmpty() ? nullptr : State->Find(Filename);
	if (!Node)
	{
		return FDateTime();
	}
	// Zero means "no such file"; nothing that exists may look like it.
	return FDateTime(std::max<int64>(FDateTime::UnixEpochTicks + Node->ModifiedNs / 100, 1));
}

bool FInMemoryFileManager::SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Filename.IsEmpty() ? nullptr : State->Find(Filename);
	if (!Node)
	{
		return false;
	}
	// A tick is 100 ns, the reverse of GetTimeStamp: 1234 ns reads as 12 ticks and would be set
	// back as 1200 ns. ChangedNs still moves forward, so setting an old time shows in the file's
	// stamp.
	Node->ModifiedNs = (TimeStamp.GetTicks() - FDateTime::UnixEpochTicks) * 100;
	Node->ChangedNs = State->StampNow();
	return true;
}

bool FInMemoryFileManager::DirectoryExists(const FString& Path)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Path.IsEmpty() ? nullptr : State->Find(Path);
	return Node && Node->bFolder;
}

bool FInMemoryFileManager::MakeDirectory(const FString& Path, bool bTree)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> Parts = SplitPath(Path);
	if (Path.IsEmpty())
	{
		return false;
	}
	// Without bTree only the last folder may be missing. A folder that is there already counts as
	// success, the root included.
	if (!bTree && !Parts.empty() && !State->FindParent(Parts))
	{
		return false;
	}
	return State->MakeFolders(Parts, Parts.size()) != nullptr;
}

int64 FInMemoryFileManager::FileSize(const FString& Filename)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = State->FindFile(Filename);
	// An empty name finds the root, which is no file, so it gives -1 like a missing one.
	return Node ? static_cast<int64>(Node->Bytes.size()) : -1;
}

bool FInMemoryFileManager::FileExists(const FString& Filename)
{
	std::lock_guard Lock(State->Mutex);
	return !Filename.IsEmpty() && State->FindFile(Filename) != nullptr;
}

bool FInMemoryFileManager::GetFileStamp(const FString& Filename, FFileStamp& OutStamp)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Filename.IsEmpty() ? nullptr : State->FindFile(Filename);
	if (!Node)
	{
		return false;
	}
	OutStamp = FFileStamp{static_cast<int64>(Node->Bytes.size()), Node->ModifiedNs, Node->ChangedNs, FFileIdentity{MemoryDevice, Node->Id}};
	return true;
}

bool FInMemoryFileManager::IsSymbolicLink(const FString& /*Path*/)
{
	return false;
}

bool FInMemoryFileManager::IsFileLocked(const FString& Filename)
{
	// Must not lock here, as GetLockHolder does.
	return GetLockHolder(Filename) != EFileLockHolder::None;
}

EFileLockHolder FInMemoryFileManager::GetLockHolder(const FString& Filename)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Filename.IsEmpty() ? nullptr : State->FindFile(Filename);
	// The tree lives in this process's memory, so no other process can be the holder.
	return Node && Node->Locks > 0 ? EFileLockHolder::ThisProcess : EFileLockHolder::None;
}

bool FInMemoryFileManager::GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Filename.IsEmpty() ? nullptr : State->Find(Filename);
	if (!Node)
	{
		return false;
	}
	// Works for folders too, unlike GetFileStamp. Move carries the node along, so the identity
	// follows a file to its new name.
	OutIdentity = FFileIdentity{MemoryDevice, Node->Id};
	return true;
}

bool FInMemoryFileManager::SyncFile(const FString& Filename)
{
	std::lock_guard Lock(State->Mutex);
	const FNodePtr Node = Filename.IsEmpty() ? nullptr : State->FindFile(Filename);
	if (!Node)
	{
		return false;
	}
	// Saves the content but not the name: if the folder was never synced with this entry, a power
	// cut still loses the file.
	Node->Synced = Node->Bytes;
	if (FPowerLossModel* Log = State->Log())
	{
		Log->OnSyncFile(JoinPath(SplitPath(Filename)));
	}
	return true;
}

bool FInMemoryFileManager::SyncDirectory(const FString& Path)
{
	std::lock_guard Lock(State->Mutex);
	const FString Folder = Path.IsEmpty() ? FString(u".") : Path;
	const FNodePtr Node = State->Find(Folder);
	if (!Node || !Node->bFolder)
	{
		return false;
	}
	// Covers the names directly in this folder and nothing deeper. A file of 3 bytes whose folder
	// was synced, but which wasn't synced itself, comes back from a power cut with 0 bytes.
	Node->SyncedEntries = Node->Entries;
	if (FPowerLossModel* Log = State->Log())
	{
		Log->OnSyncFolder(JoinPath(SplitPath(Folder)));
	}
	return true;
}

bool FInMemoryFileManager::GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes)
{
	std::lock_guard Lock(State->Mutex);
	if (Path.IsEmpty() || !State->Find(Path))
	{
		return false;
	}
	const uint64 Used = State->UsedBytes();
	TotalNumberOfBytes = State->Capacity;
	// RestoreFolder fills files without checking the capacity, so more may be in use than fits:
	// 120 of 100 gives 0 free, not a wrapped number.
	NumberOfFreeBytes = Used < State->Capacity ? State->Capacity - Used : 0;
	return true;
}

void FInMemoryFileManager::PowerCut()
{
	std::lock_guard Lock(State->Mutex);
	// Archives opened earlier hold the old number, so their reads and writes fail from now on.
	++State->Generation;
	// The root has no parent to sync it: its entries are what they are. A node reached twice (a
	// file under two synced names after an unsynced rename) is reset once.
	std::vector<FNode*> Pending{State->Root.get()};
	std::vector<const FNode*> Done;
	State->Root->SyncedEntries = State->Root->Entries;
	while (!Pending.empty())
	{
		FNode* Folder = Pending.back();
		Pending.pop_back();
		// Entries made since the folder's last sync vanish and deleted ones return. This has to
		// come before the loop, which then walks only what survived.
		Folder->Entries = Folder->SyncedEntries;
		for (const auto& [Name, Node] : Folder->Entries)
		{
			if (std::find(Done.begin(), Done.end(), Node.get()) != Done.end())
			{
				continue;
			}
			Done.push_back(Node.get());
			Node->Locks = 0;
			if (Node->bFolder)
			{
				Pending.push_back(Node.get());
			}
			else
			{
				// Passes a copy, so Synced stays as it was for another cut.
				Node->SetBytes(Node->Synced);
			}
		}
	}
}

void FInMemoryFileManager::RestoreFolder(const FString& Folder, const TArray<FCrashFile>& Files)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> Parts = SplitPath(Folder);
	const FNodePtr Node = State->MakeFolders(Parts, Parts.size());
	if (!Node)
	{
		return;
	}
	// Subfolders go as well as files; the folder ends up with just the given files, each a new
	// node with a new Id.
	Node->Entries.clear();
	for (const FCrashFile& File : Files)
	{
		const FNodePtr Made = State->MakeNode(false, DefaultFileMode);
		Made->SetBytes(std::vector<uint8>(File.Bytes.GetData(), File.Bytes.GetData() + File.Bytes.Num()));
		// The restored content counts as being on the disk, so a cut right afterwards leaves these
		// files' bytes as they are.
		Made->Synced = Made->Bytes;
		Node->Entries[File.Name.ToUtf8()] = Made;
	}
	Node->SyncedEntries = Node->Entries;
	State->Touch(*Node);
}

FPowerLossModel& FInMemoryFileManager::StartPowerLossLog(const FString& Folder)
{
	std::lock_guard Lock(State->Mutex);
	const std::vector<std::string> Parts = SplitPath(Folder);
	TArray<FCrashFile> Files;
	// The folder and the way to it are on the disk, and so is what it holds.
	FNodePtr Node = State->Root;
	for (const std::string& Part : Parts)
	{
		auto Found = Node->bFolder ? Node->Entries.find(Part) : Node->Entries.end();
		if (Found == Node->Entries.end())
		{
			break;
		}
		// Marks just this one name as synced; its siblings keep whatever state they had.
		Node->SyncedEntries[Part] = Found->second;
		Node = Found->second;
	}
	// Tells a full walk from one that broke off. For "/a/b" with only /a there, Node is a while
	// Find gives null, so a's content isn't marked as synced and the log starts with no files.
	if (Node->bFolder && Node == State->Find(Parts))
	{
		Node->SyncedEntries = Node->Entries;
		for (const auto& [Name, Entry] : Node->Entries)
		{
			if (!Entry->bFolder)
			{
				Entry->Synced = Entry->Bytes;
				Files.Add(FCrashFile{FString::FromUtf8(Name), TArray<uint8>(Entry->Bytes.data(), static_cast<int32>(Entry->Bytes.size()))});
			}
		}
	}
	// From here on this log is the one fed. Growing the vector moves only the pointers, so
	// references to earlier logs hold.
	State->Logs.push_back(std::make_shared<FPowerLossModel>(JoinPath(Parts), Files));
	return *State->Logs.back();
}
