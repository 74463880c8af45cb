// A file manager that counts the bytes its readers take from the files, as the host's file reader
// would take them: each reader keeps a buffer of its own, and a read outside the buffer fetches
// the larger of the read and the block size the caller set (SetReadBlockSize; 64 KiB unless set),
// which is also what GetLoadedBytes shows. The inner readers are asked for exactly those fetches,
// so the count is what reached the files through the seam. Any thread; install it with
// FScopedFileManagerOverride.
#pragma once

#include "CoreMinimal.h"
#include "HAL/FileManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

class FReadCountingFileManager : public FFileManagerWrapper
{
public:
	using FFileManagerWrapper::FFileManagerWrapper;

	// Bytes fetched from files, and the fetches, since the manager was made (or Reset).
	int64 BytesRead() const { return Counts->Bytes.load(); }
	int64 Fetches() const { return Counts->Fetches.load(); }
	void Reset()
	{
		Counts->Bytes = 0;
		Counts->Fetches = 0;
	}

	virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags = FILEREAD_None) override
	{
		std::unique_ptr<FArchive> Inner = FFileManagerWrapper::CreateFileReader(Filename, ReadFlags);
		if (!Inner)
		{
			return nullptr;
		}
		return std::make_unique<FCountingReader>(std::move(Inner), Counts);
	}

private:
	struct FCounts
	{
		std::atomic<int64> Bytes{0};
		std::atomic<int64> Fetches{0};
	};

	class FCountingReader : public FArchive
	{
	public:
		static constexpr int64 DefaultBlockBytes = 64 * 1024;

		FCountingReader(std::unique_ptr<FArchive> InInner, std::shared_ptr<FCounts> InCounts) : Inner(std::move(InInner)), Counts(std::move(InCounts))
		{
			SetIsLoading(true);
			// The inner reader's own read-ahead would fetch bytes nobody asked for.
			Inner->SetReadBlockSize(1);
		}
		virtual ~FCountingReader() override { Inner->Close(); }

		virtual void Serialize(void* V, int64 Num) override
		{
			if (Num <= 0)
			{
				return;
			}
			if (Pos >= BufferStart && Pos + Num <= BufferStart + static_cast<int64>(Buffer.size()))
			{
				std::memcpy(V, Buffer.data() + (Pos - BufferStart), static_cast<size_t>(Num));
				Pos += Num;
				return;
			}
			const int64 Size = Inner->TotalSize();
			const int64 Count = std::min(std::max(BlockBytes, Num), Size - Pos);
			if (Count < Num)
			{
				SetError();
				return;
			}
			Buffer.resize(static_cast<size_t>(Count));
			Inner->Seek(Pos);
			Inner->Serialize(Buffer.data(), Count);
			++Counts->Fetches;
			Counts->Bytes += Count;
			if (Inner->IsError())
			{
				Buffer.clear();
				SetError();
				return;
			}
			BufferStart = Pos;
			std::memcpy(V, Buffer.data(), static_cast<size_t>(Num));
			Pos += Num;
		}
		virtual void Seek(int64 InPos) override { Pos = InPos; }
		virtual int64 Tell() override { return Pos; }
		virtual int64 TotalSize() override { return Inner->TotalSize(); }
		virtual bool AtEnd() override { return Pos >= Inner->TotalSize(); }
		virtual bool Close() override { return Inner->Close() && !IsError(); }
		virtual FString GetArchiveName() const override { return Inner->GetArchiveName(); }
		virtual bool GetFileIdentity(FFileIdentity& OutIdentity) override { return Inner->GetFileIdentity(OutIdentity); }
		virtual bool GetFileStamp(FFileStamp& OutStamp) override { return Inner->GetFileStamp(OutStamp); }
		virtual void SetReadBlockSize(int64 Bytes) override { BlockBytes = Bytes > 0 ? std::min(Bytes, DefaultBlockBytes) : DefaultBlockBytes; }
		virtual int64 GetLoadedBytes(const uint8*& OutBytes) override
		{
			OutBytes = nullptr;
			const int64 End = BufferStart + static_cast<int64>(Buffer.size());
			if (Pos < BufferStart || Pos >= End)
			{
				return 0;
			}
			OutBytes = Buffer.data() + (Pos - BufferStart);
			return End - Pos;
		}

	private:
		std::unique_ptr<FArchive> Inner;
		std::shared_ptr<FCounts> Counts;
		std::vector<uint8> Buffer;
		int64 BufferStart = 0;
		int64 Pos = 0;
		int64 BlockBytes = DefaultBlockBytes;
	};

	std::shared_ptr<FCounts> Counts = std::make_shared<FCounts>();
};
