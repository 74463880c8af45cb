// A file manager for tests that forwards to the real disk and fails chosen operations on request:
// a reader or writer that cannot be opened, reads or writes that fail, a disk that fills up after
// N bytes, a delete or move that fails, a free-space query that fails or reports chosen numbers.
// Install it with FScopedFileManagerOverride. Every member may be called from any thread; the
// archives it returns stay usable after the manager is gone.
//
//   FFaultInjectingFileManager Faults;
//   FScopedFileManagerOverride Installed(Faults);
//   Faults.FailOperation(EFileOperation::Write, 2); // the third write call and every later one fail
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
	Count,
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
	void ClearFaults()
	{
		std::lock_guard Lock(State->Mutex);
		for (FRule& Rule : State->Rules)
		{
			Rule = FRule();
		}
		State->WriteBytesLeft = -1;
		State->GrowthBytesLeft = -1;
		State->WriteDelay = std::chrono::milliseconds(0);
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
		FDiskSpaceHandler DiskSpace;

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

		bool ShouldFail(EFileOperation Op, const FString& Path)
		{
			std::lock_guard Lock(Mutex);
			++Calls[Index(Op)];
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
				if (State->ShouldFail(EFileOperation::Write, Filename))
				{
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
					Inner->Serialize(V, Taken);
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
			Inner->Seek(InPos);
			TakeInnerError();
		}
		virtual int64 Tell() override { return Inner->Tell(); }
		virtual int64 TotalSize() override { return Inner->TotalSize(); }
		virtual bool AtEnd() override { return Inner->AtEnd(); }
		virtual void Flush() override
		{
			Inner->Flush();
			TakeInnerError();
		}
		virtual bool Close() override
		{
			Inner->Close();
			TakeInnerError();
			return !IsError();
		}
		virtual FString GetArchiveName() const override { return Inner->GetArchiveName(); }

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
	};

	std::shared_ptr<FState> State;
};
