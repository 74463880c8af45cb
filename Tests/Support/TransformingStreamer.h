// A streamer for tests whose compression and encryption hooks apply small reversible transforms
// that change the size, so a test can see where each hook runs, in which order, what is stored
// and what comes back:
// - compression: the input's length as a little-endian uint32, then the input bytes reversed
//   (4 bytes longer);
// - encryption: one marker byte made from the key, then every byte XORed with the key, repeated
//   (1 byte longer). Decrypting with another key of the same length (such as the zeros a live
//   head holds) fails on the marker, unless the keys share their first byte.
// Each hook can be told to fail (the calls to skip, then how many to fail); every hook call is
// recorded. The extra folders of the old-replay clean-up can be set too.
//
//   TSharedPtr<FTransformingStreamer> Streamer = CreateTickedStreamer<FTransformingStreamer>();
//   Streamer->FailHook(ETransformHook::Encrypt, 1);   // the second encryption and all after fail
//
// Threads: the hooks run in request work on workers; the controls and the call record are locked
// and may be used from the test thread at any time.
#pragma once

#include "CoreMinimal.h"
#include "LocalFileNetworkReplayStreaming.h"
#include "Serialization/Archive.h"

#include <limits>
#include <mutex>
#include <utility>

enum class ETransformHook : uint8
{
	Compress,
	Decompress,
	MakeKey,
	Encrypt,
	Decrypt,
	Count,
};

struct FTransformHookCall
{
	ETransformHook Hook = ETransformHook::Count;
	int32 InputSize = 0;
	// 0 when the call failed.
	int32 OutputSize = 0;
	bool bSucceeded = false;
};

class FTransformingStreamer : public FLocalFileNetworkReplayStreamer
{
public:
	explicit FTransformingStreamer(const FString& DemoPath, bool bInCompression = true, bool bInEncryption = true)
		: FLocalFileNetworkReplayStreamer(DemoPath), bCompression(bInCompression), bEncryption(bInEncryption), Key(DefaultKey())
	{
	}

	// Settings; change them while no stream is open.
	void SetCompression(bool bEnable)
	{
		std::lock_guard Lock(Mutex);
		bCompression = bEnable;
	}
	void SetEncryption(bool bEnable)
	{
		std::lock_guard Lock(Mutex);
		bEncryption = bEnable;
	}
	// The key MakeEncryptionKey hands out.
	void SetKey(const TArray<uint8>& InKey)
	{
		std::lock_guard Lock(Mutex);
		Key = InKey;
	}
	void SetCleanupFolders(const TArray<FString>& Folders)
	{
		std::lock_guard Lock(Mutex);
		CleanupFolders = Folders;
	}

	// Of the calls of Hook made from now on, the first SkipCalls succeed and the FailCount after
	// them fail (-1: every later one). A failing MakeKey hands out an empty key.
	void FailHook(ETransformHook Hook, int32 SkipCalls = 0, int32 FailCount = -1)
	{
		std::lock_guard Lock(Mutex);
		Rules[Index(Hook)] = FFailRule{true, SkipCalls, FailCount, 0};
	}
	void ClearFailures()
	{
		std::lock_guard Lock(Mutex);
		for (FFailRule& Rule : Rules)
		{
			Rule = FFailRule();
		}
	}

	TArray<FTransformHookCall> GetCalls() const
	{
		std::lock_guard Lock(Mutex);
		return Calls;
	}
	int32 CountCalls(ETransformHook Hook) const
	{
		std::lock_guard Lock(Mutex);
		int32 Count = 0;
		for (const FTransformHookCall& Call : Calls)
		{
			Count += Call.Hook == Hook ? 1 : 0;
		}
		return Count;
	}
	void ClearCalls()
	{
		std::lock_guard Lock(Mutex);
		Calls.Empty();
	}

	// The transforms, for tests that encode or decode stored bytes on their own.
	static TArray<uint8> DefaultKey() { return TArray<uint8>{0x5A, 0x13, 0xC7, 0x81, 0x2E, 0x94, 0x3B, 0x60, 0xF1, 0x0D, 0xA8, 0x47, 0x76, 0xE2, 0x19, 0xBC}; }

	static TArray<uint8> Compress(TArrayView<const uint8> In)
	{
		TArray<uint8> Out;
		const uint32 Length = static_cast<uint32>(In.Num());
		for (int32 Shift = 0; Shift < 32; Shift += 8)
		{
			Out.Add(static_cast<uint8>(Length >> Shift));
		}
		for (int32 Index = In.Num() - 1; Index >= 0; --Index)
		{
			Out.Add(In[Index]);
		}
		return Out;
	}
	// False when In is not something Compress made.
	static bool Decompress(TArrayView<const uint8> In, TArray<uint8>& Out)
	{
		if (In.Num() < 4 || ReadLength(In.GetData()) != static_cast<uint32>(In.Num() - 4))
		{
			return false;
		}
		Out.Reset();
		for (int32 Index = In.Num() - 1; Index >= 4; --Index)
		{
			Out.Add(In[Index]);
		}
		return true;
	}
	static uint8 KeyMarker(TArrayView<const uint8> InKey) { return static_cast<uint8>(0xC3 ^ InKey[0] ^ static_cast<uint8>(InKey.Num())); }
	// False with an empty key.
	static bool Encrypt(TArrayView<const uint8> In, TArrayView<const uint8> InKey, TArray<uint8>& Out)
	{
		if (InKey.IsEmpty())
		{
			return false;
		}
		Out.Reset();
		Out.Add(KeyMarker(InKey));
		for (int32 Index = 0; Index < In.Num(); ++Index)
		{
			Out.Add(static_cast<uint8>(In[Index] ^ InKey[Index % InKey.Num()]));
		}
		return true;
	}
	// False with an empty key, an empty input or another key's marker.
	static bool Decrypt(TArrayView<const uint8> In, TArrayView<const uint8> InKey, TArray<uint8>& Out)
	{
		if (InKey.IsEmpty() || In.IsEmpty() || In[0] != KeyMarker(InKey))
		{
			return false;
		}
		Out.Reset();
		for (int32 Index = 1; Index < In.Num(); ++Index)
		{
			Out.Add(static_cast<uint8>(In[Index] ^ InKey[(Index - 1) % InKey.Num()]));
		}
		return true;
	}

protected:
	virtual bool SupportsCompression() override
	{
		std::lock_guard Lock(Mutex);
		return bCompression;
	}
	virtual bool CompressBuffer(const TArray<uint8>& InBuffer, TArray<uint8>& OutCompressed) override
	{
		if (ShouldFail(ETransformHook::Compress))
		{
			Record(ETransformHook::Compress, InBuffer.Num(), 0, false);
			return false;
		}
		OutCompressed = Compress(InBuffer);
		Record(ETransformHook::Compress, InBuffer.Num(), OutCompressed.Num(), true);
		return true;
	}
	virtual bool DecompressBuffer(const TArray<uint8>& InCompressed, TArray<uint8>& OutBuffer) override
	{
		const bool bSucceeded = !ShouldFail(ETransformHook::Decompress) && Decompress(InCompressed, OutBuffer);
		Record(ETransformHook::Decompress, InCompressed.Num(), bSucceeded ? OutBuffer.Num() : 0, bSucceeded);
		return bSucceeded;
	}

	virtual bool SupportsEncryption() const override
	{
		std::lock_guard Lock(Mutex);
		return bEncryption;
	}
	virtual void MakeEncryptionKey(TArray<uint8>& OutKey) override
	{
		const bool bFail = ShouldFail(ETransformHook::MakeKey);
		{
			std::lock_guard Lock(Mutex);
			OutKey = bFail ? TArray<uint8>() : Key;
		}
		Record(ETransformHook::MakeKey, 0, OutKey.Num(), !bFail);
	}
	virtual bool EncryptBuffer(TArrayView<const uint8> Plaintext, TArray<uint8>& OutCiphertext, TArrayView<const uint8> InKey) override
	{
		const bool bSucceeded = !ShouldFail(ETransformHook::Encrypt) && Encrypt(Plaintext, InKey, OutCiphertext);
		Record(ETransformHook::Encrypt, Plaintext.Num(), bSucceeded ? OutCiphertext.Num() : 0, bSucceeded);
		return bSucceeded;
	}
	virtual bool DecryptBuffer(TArrayView<const uint8> Ciphertext, TArray<uint8>& OutPlaintext, TArrayView<const uint8> InKey) override
	{
		const bool bSucceeded = !ShouldFail(ETransformHook::Decrypt) && Decrypt(Ciphertext, InKey, OutPlaintext);
		Record(ETransformHook::Decrypt, Ciphertext.Num(), bSucceeded ? OutPlaintext.Num() : 0, bSucceeded);
		return bSucceeded;
	}

	virtual TArrayView<const FString> GetCleanupFolders() const override
	{
		std::lock_guard Lock(Mutex);
		return TArrayView<const FString>(CleanupFolders);
	}

	// Files older than version 6 keep no decoded size: the compressed form starts with it.
	virtual int32 GetDecompressedSizeBackCompat(FArchive& InCompressed) const override
	{
		const int64 Start = InCompressed.Tell();
		uint32 Length = 0;
		InCompressed << Length;
		InCompressed.Seek(Start);
		return Length > static_cast<uint32>(std::numeric_limits<int32>::max()) ? 0 : static_cast<int32>(Length);
	}

private:
	struct FFailRule
	{
		bool bActive = false;
		int32 SkipCalls = 0;
		int32 FailCount = -1;
		int32 Matched = 0;
	};

	static int32 Index(ETransformHook Hook) { return static_cast<int32>(Hook); }
	static uint32 ReadLength(const uint8* Bytes) { return uint32(Bytes[0]) | uint32(Bytes[1]) << 8 | uint32(Bytes[2]) << 16 | uint32(Bytes[3]) << 24; }

	bool ShouldFail(ETransformHook Hook)
	{
		std::lock_guard Lock(Mutex);
		FFailRule& Rule = Rules[Index(Hook)];
		if (!Rule.bActive)
		{
			return false;
		}
		const int32 Call = Rule.Matched++;
		return Call >= Rule.SkipCalls && (Rule.FailCount < 0 || Call < Rule.SkipCalls + Rule.FailCount);
	}
	void Record(ETransformHook Hook, int32 InputSize, int32 OutputSize, bool bSucceeded)
	{
		std::lock_guard Lock(Mutex);
		Calls.Add(FTransformHookCall{Hook, InputSize, OutputSize, bSucceeded});
	}

	mutable std::mutex Mutex;
	bool bCompression;
	bool bEncryption;
	TArray<uint8> Key;
	TArray<FString> CleanupFolders;
	FFailRule Rules[static_cast<int32>(ETransformHook::Count)];
	TArray<FTransformHookCall> Calls;
};
