// A file manager for tests that forwards to the real disk and fails chosen operations on request:
// a reader or writer that cannot be opened, reads or writes that fail, a disk that fills up after
// N bytes, a delete or move that fails, a free-space query that fails or reports chosen numbers.
// Install it with FScopedFileManagerOverride. Every member may be called from any thread; the
// archives it returns stay usable after the manager is gone.
//
//   FFaultInjectingFileManager Faults;
//   FScopedFileManagerOverride Installed(Faults);
//   Faults.FailOperation(EFileOperation::Write, 2); // the third write call and every later one fail
//
// It also numbers every file-system call made through it (GetCalls), so that a test can run an
// operation once to count its calls and then fail each of them in turn (FailCalls).
//
// It wraps the real disk by default, or any other manager (an FInMemoryFileManager, whose
// power-loss log then sees only the calls that passed).
#pragma once

#include "CoreMinimal.h"
#include "HAL/FileManager.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

enum class EFileOperation : uint8
{
	CreateReader,
	CreateWriter,
	// One Serialize call of an archive this manager opened.
	Read,
	Write,
	Delete,
	Move,
	MakeDirectory,
	DiskSpace,
	// Seek, Flush and Close of an archive this manager opened.
	Seek,
	Flush,
	// TotalSize of an archive this manager opened (a failure gives -1 and the error state).
	Size,
	FileSize,
	FileExists,
	// GetFileIdentity of a path or of an archive this manager opened.
	Identity,
	IsLocked,
	Sync,
	SyncDirectory,
	Count,
};

inline const char* LexToString(EFileOperation Op)
{
	constexpr const char* Names[] = {"CreateReader", "CreateWriter", "Read", "Write", "Delete", "Move", "MakeDirectory", "DiskSpace", "Seek", "Flush", "Size", "FileSize",
		"FileExists", "Identity", "IsLocked", "Sync", "SyncDirectory"};
	static_assert(sizeof(Names) / sizeof(Names[0]) == static_cast<size_t>(EFileOperation::Count));
	return Op < EFileOperation::Count ? Names[static_cast<int32>(Op)] : "?";
}

// How a failed call fails: a full disk stores the part of a write that fits (half of it here),
// an I/O error stores nothing. Every other call fails the same way under both.
enum class EFileFault : uint8
{
	IOError,
	DiskFull,
};

// One call made through the manager, in the order made.
struct FFileCall
{
	EFileOperation Op = EFileOperation::Count;
	FString Path;
};

class FFaultInjectingFileManager : public FFileManagerWrapper
{
public:
	using FDiskSpaceHandler = std::function<bool(const FString& Path, uint64& OutTotal, uint64& OutFree)>;

	explicit FFaultInjectingFileManager(IFileManager& InInner = IFileManager::GetDefault()) : FFileManagerWrapper(InInner), State(std::make_shared<FState>()) {}

	// Of the calls of Op made from now on whose path contains PathFilter (all when empty), the
	// first SkipCalls pass and the FailCount after them fail (-1: every later one). One rule per
	// operation; a new rule replaces the old one.
	void FailOperation(EFileOperation Op, int32 SkipCalls = 0, int32 FailCount = -1, const FString& PathFilter = FString())
	{
		std::lock_guard Lock(State->Mutex);
		State->Rules[Index(Op)] = FRule{true, SkipCalls, FailCount, PathFilter, 0};
	}
	// Like a full disk: writes through this manager's writers store at most Bytes bytes from now
	// on in all; the write that crosses the limit stores the part below it and fails. -1: no limit.
	void SetWriteByteLimit(int64 Bytes)
	{
		std::lock_guard Lock(State->Mutex);
		State->WriteBytesLeft = Bytes;
	}
	// Like a real full disk: writes may still overwrite bytes their file already holds, but only
	// Bytes more bytes in all may grow files from now on; the write that crosses the limit stores
	// what fits and fails. -1: no limit.
	void SetGrowthByteLimit(int64 Bytes)
	{
		std::lock_guard Lock(State->Mutex);
		State->GrowthBytesLeft = Bytes;
	}
	// Like a slow disk: every write call through this manager's writers takes Delay longer from
	// now on (zero: none). For benchmarks of a stuck worker; tests use faults, not delays.
	void SetWriteDelay(std::chrono::milliseconds Delay)
	{
		std::lock_guard Lock(State->Mutex);
		State->WriteDelay = Delay;
	}
	// File stamps are reported with their times moved back by Seconds (zero: as they are), so
	// that files just written look as if they had been left alone that long.
	void SetStampAge(int64 Seconds)
	{
		std::lock_guard Lock(State->Mutex);
		State->StampAgeNs = Seconds * 1000000000;
	}
	// Answers free-space queries for folders that exist (a missing folder still fails).
	void SetDiskSpace(uint64 Total, uint64 Free)
	{
		SetDiskSpaceHandler([Total, Free](const FString&, uint64& OutTotal, uint64& OutFree) {
			OutTotal = Total;
			OutFree = Free;
			return true;
		});
	}
	void SetDiskSpaceHandler(FDiskSpaceHandler Handler)
	{
		std::lock_guard Lock(State->Mutex);
		State->DiskSpace = std::move(Handler);
	}
	// Of all calls, numbered from 0 in the order made (see GetCalls), calls FirstCall to
	// FirstCall + Count - 1 fail (Count -1: every call from FirstCall on), the way Fault says.
	void FailCalls(int32 FirstCall, int32 Count, EFileFault Fault)
	{
		std::lock_guard Lock(State->Mutex);
		State->FirstFailedCall = FirstCall;
		State->FailedCallCount = Count;
		State->CallFault = Fault;
	}
	// Every call made so far, failed ones included.
	TArray<FFileCall> GetCalls() const
	{
		std::lock_guard Lock(State->Mutex);
		return State->Trace;
	}
	int32 GetTotalCallCount() const
	{
		std::lock_guard Lock(State->Mutex);
		return State->Trace.Num();
	}
	void ClearFaults()
	{
		std::lock_guard Lock(State->Mutex);
		State->FirstFailedCall = -1;
		for (FRule& Rule : State->Rules)
		{
			Rule = FRule();
		}
		State->WriteBytesLeft = -1;
		State->GrowthBytesLeft = -1;
		State->WriteDelay = std::chrono::milliseconds(0);
		State->StampAgeNs = 0;
		State->DiskSpace = nullptr;
	}
	// Calls made of Op so far, failed ones included.
	int32 GetCallCount(EFileOperation Op) const
	{
		std::lock_guard Lock(State->Mutex);
		return State->Calls[Index(Op)];
	}

	virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = FILEREAD_None) override
	{
		if (State->ShouldFail(EFileOperation::CreateReader, Filename))
		{
			return nullptr;
		}
		std::unique_ptr<FArchive> Inner = GetInner().CreateFileReader(Filename, ReadFlags);
		return Inner ? std::make_unique<FFaultyArchive>(std::move(Inner), State, Filename) : nullptr;
	}
	virtual std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags = FILEWRITE_None) override
	{
		if (State->ShouldFail(EFileOperation::CreateWriter, Filename))
		{
			return nullptr;
		}
		std::unique_ptr<FArchive> Inner = GetInner().CreateFileWriter(Filename, WriteFlags);
		return Inner ? std::make_unique<FFaultyArchive>(std::move(Inner), State, Filename) : nullptr;
	}
	virtual std::unique_ptr<FArchive> CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode = -1) override
	{
		if (State->ShouldFail(EFileOperation::CreateWriter, Filename + Suffix))
		{
			return nullptr;
		}
		std::unique_ptr<FArchive> Inner = GetInner().CreateTemporaryFileWriter(Filename, Suffix, OutTemporary, Mode);
		return Inner ? std::make_unique<FFaultyArchive>(std::move(Inner), State, OutTemporary) : nullptr;
	}
	virtual bool Delete(const FString& Filename, bool bRequireExists = false, bool bEvenReadOnly = false, bool bQuiet = false) override
	{
		return !State->ShouldFail(EFileOperation::Delete, Filename) && GetInner().Delete(Filename, bRequireExists, bEvenReadOnly, bQuiet);
	}
	virtual bool Move(const FString& Dest, const FString& Src, bool bReplace = true, bool bEvenIfReadOnly = false, bool bAttributes = false, bool bDoNotRetryOrError = false) override
	{
		return !State->ShouldFail(EFileOperation::Move, Src) && GetInner().Move(Dest, Src, bReplace, bEvenIfReadOnly, bAttributes, bDoNotRetryOrError);
	}
	virtual bool MakeDirectory(const FString& Path, bool bTree = false) override
	{
		return !State->ShouldFail(EFileOperation::MakeDirectory, Path) && GetInner().MakeDirectory(Path, bTree);
	}
	virtual bool GetFileStamp(const FString& Filename, FFileStamp& OutStamp) override
	{
		if (!GetInner().GetFileStamp(Filename, OutStamp))
		{
			return false;
		}
		std::lock_guard Lock(State->Mutex);
		OutStamp.ModifiedNs -= State->StampAgeNs;
		OutStamp.ChangedNs -= State->StampAgeNs;
		return true;
	}
	virtual int64 FileSize(const FString& Filename) override { return State->ShouldFail(EFileOperation::FileSize, Filename) ? -1 : GetInner().FileSize(Filename); }
	virtual bool FileExists(const FString& Filename) override { return !State->ShouldFail(EFileOperation::FileExists, Filename) && GetInner().FileExists(Filename); }
	virtual bool IsFileLocked(const FString& Filename) override { return !State->ShouldFail(EFileOperation::IsLocked, Filename) && GetInner().IsFileLocked(Filename); }
	// A failed query answers "nobody", like a lock that cannot be seen.
	virtual EFileLockHolder GetLockHolder(const FString& Filename) override
	{
		return State->ShouldFail(EFileOperation::IsLocked, Filename) ? EFileLockHolder::None : GetInner().GetLockHolder(Filename);
	}
	virtual bool GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity) override
	{
		return !State->ShouldFail(EFileOperation::Identity, Filename) && GetInner().GetFileIdentity(Filename, OutIdentity);
	}
	virtual bool SyncFile(const FString& Filename) override
	{
		return !State->ShouldFail(EFileOperation::Sync, Filename) && GetInner().SyncFile(Filename);
	}
	virtual bool SyncDirectory(const FString& Path) override
	{
		return !State->ShouldFail(EFileOperation::SyncDirectory, Path) && GetInner().SyncDirectory(Path);
	}
	virtual bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes) override
	{
		if (State->ShouldFail(EFileOperation::DiskSpace, Path))
		{
			return false;
		}
		uint64 Total = 0;
		uint64 Free = 0;
		if (!GetInner().GetDiskTotalAndFreeSpace(Path, Total, Free))
		{
			return false;
		}
		FDiskSpaceHandler Handler;
		{
			std::lock_guard Lock(State->Mutex);
			Handler = State->DiskSpace;
		}
		if (Handler && !Handler(Path, Total, Free))
		{
			return false;
		}
		TotalNumberOfBytes = Total;
		NumberOfFreeBytes = Free;
		return true;
	}

private:
	struct FRule
	{
		bool bActive = false;
		int32 SkipCalls = 0;
		int32 FailCount = -1;
		FString PathFilter;
		int32 Matched = 0;
	};

	static int32 Index(EFileOperation Op) { return static_cast<int32>(Op); }

	struct FState
	{
		mutable std::mutex Mutex;
		FRule Rules[static_cast<int32>(EFileOperation::Count)];
		int32 Calls[static_cast<int32>(EFileOperation::Count)] = {};
		int64 WriteBytesLeft = -1;
		int64 GrowthBytesLeft = -1;
		std::chrono::milliseconds WriteDelay{0};
		int64 StampAgeNs = 0;
		FDiskSpaceHandler DiskSpace;
		TArray<FFileCall> Trace;
		int32 FirstFailedCall = -1;
		int32 FailedCallCount = -1;
		EFileFault CallFault = EFileFault::IOError;

		void DelayWrite()
		{
			std::chrono::milliseconds Delay;
			{
				std::lock_guard Lock(Mutex);
				Delay = WriteDelay;
			}
			if (Delay.count() > 0)
			{
				std::this_thread::sleep_for(Delay);
			}
		}

		bool ShouldFail(EFileOperation Op, const FString& Path, EFileFault* OutFault = nullptr)
		{
			std::lock_guard Lock(Mutex);
			++Calls[Index(Op)];
			const int32 CallNumber = Trace.Num();
			Trace.Add(FFileCall{Op, Path});
			if (FirstFailedCall >= 0 && CallNumber >= FirstFailedCall && (FailedCallCount < 0 || CallNumber < FirstFailedCall + FailedCallCount))
			{
				if (OutFault)
				{
					*OutFault = CallFault;
				}
				return true;
			}
			if (OutFault)
			{
				*OutFault = EFileFault::IOError;
			}
			FRule& Rule = Rules[Index(Op)];
			if (!Rule.bActive || (!Rule.PathFilter.IsEmpty() && !Path.Contains(Rule.PathFilter, ESearchCase::CaseSensitive)))
			{
				return false;
			}
			const int32 Call = Rule.Matched++;
			return Call >= Rule.SkipCalls && (Rule.FailCount < 0 || Call < Rule.SkipCalls + Rule.FailCount);
		}

		// How many of Num bytes the disk still takes.
		int64 TakeWriteBytes(int64 Num)
		{
			std::lock_guard Lock(Mutex);
			if (WriteBytesLeft < 0)
			{
				return Num;
			}
			const int64 Taken = Num < WriteBytesLeft ? Num : WriteBytesLeft;
			WriteBytesLeft -= Taken;
			return Taken;
		}
		// How many of Num bytes past the end of a file the disk still takes.
		int64 TakeGrowthBytes(int64 Num)
		{
			std::lock_guard Lock(Mutex);
			if (GrowthBytesLeft < 0)
			{
				return Num;
			}
			const int64 Taken = Num < GrowthBytesLeft ? Num : GrowthBytesLeft;
			GrowthBytesLeft -= Taken;
			return Taken;
		}
	};

	// Forwards to the real archive and applies the read and write faults on the way.
	class FFaultyArchive : public FArchive
	{
	public:
		FFaultyArchive(std::unique_ptr<FArchive> InInner, std::shared_ptr<FState> InState, const FString& InFilename)
			: Inner(std::move(InInner)), State(std::move(InState)), Filename(InFilename)
		{
			SetIsLoading(Inner->IsLoading());
			SetIsSaving(Inner->IsSaving());
			SetIsPersistent(Inner->IsPersistent());
		}
		virtual ~FFaultyArchive() override { Inner->Close(); }

		virtual void Serialize(void* V, int64 Num) override
		{
			if (IsLoading())
			{
				if (State->ShouldFail(EFileOperation::Read, Filename))
				{
					SetError();
					return;
				}
				Inner->Serialize(V, Num);
			}
			else
			{
				// A failed writer drops later writes, like the real one.
				if (IsError())
				{
					return;
				}
				EFileFault Fault = EFileFault::IOError;
				if (State->ShouldFail(EFileOperation::Write, Filename, &Fault))
				{
					// The part a full disk still took is in the file; the error hides how much.
					if (Fault == EFileFault::DiskFull && Num > 1)
					{
						Inner->Serialize(V, Num / 2);
						Inner->Flush();
					}
					SetError();
					return;
				}
				State->DelayWrite();
				int64 Taken = State->TakeWriteBytes(Num);
				if (Taken > 0)
				{
					// Bytes inside the file overwrite what is there; only the rest grows it.
					const int64 Room = Inner->TotalSize() - Inner->Tell();
					const int64 Inside = Room < 0 ? 0 : (Room < Taken ? Room : Taken);
					Taken = Inside + State->TakeGrowthBytes(Taken - Inside);
				}
				if (Taken > 0)
				{
					// Written through at once, so that a later failed flush or close loses nothing
					// that a real one would have kept either.
					Inner->Serialize(V, Taken);
					Inner->Flush();
				}
				if (Taken < Num)
				{
					SetError();
				}
			}
			TakeInnerError();
		}
		virtual void Seek(int64 InPos) override
		{
			if (State->ShouldFail(EFileOperation::Seek, Filename))
			{
				SetError();
				return;
			}
			Inner->Seek(InPos);
			TakeInnerError();
		}
		virtual int64 Tell() override { return Inner->Tell(); }
		virtual int64 TotalSize() override
		{
			if (State->ShouldFail(EFileOperation::Size, Filename))
			{
				SetError();
				return -1;
			}
			return Inner->TotalSize();
		}
		virtual bool AtEnd() override { return Inner->AtEnd(); }
		virtual void Flush() override
		{
			if (State->ShouldFail(EFileOperation::Flush, Filename))
			{
				SetError();
				return;
			}
			Inner->Flush();
			TakeInnerError();
		}
		virtual bool Close() override
		{
			if (bClosed)
			{
				return !IsError();
			}
			bClosed = true;
			if (State->ShouldFail(EFileOperation::Flush, Filename))
			{
				SetError();
			}
			Inner->Close();
			TakeInnerError();
			return !IsError();
		}
		virtual FString GetArchiveName() const override { return Inner->GetArchiveName(); }
		virtual void SetReadBlockSize(int64 Bytes) override { Inner->SetReadBlockSize(Bytes); }
		virtual bool GetFileIdentity(FFileIdentity& OutIdentity) override
		{
			return !State->ShouldFail(EFileOperation::Identity, Filename) && Inner->GetFileIdentity(OutIdentity);
		}

	private:
		void TakeInnerError()
		{
			if (Inner->IsError())
			{
				SetError();
			}
		}

		std::unique_ptr<FArchive> Inner;
		std::shared_ptr<FState> State;
		FString Filename;
		bool bClosed = false;
	};

	std::shared_ptr<FState> State;
};
