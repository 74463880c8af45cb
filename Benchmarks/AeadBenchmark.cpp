// The authenticated ciphers the codec module could seal its payloads with, on this machine's CPU,
// one core: libsodium's XChaCha20-Poly1305 (the first scheme) and AES-256-GCM, and OpenSSL's
// AES-256-GCM and ChaCha20-Poly1305 through its EVP interface. Each seals and opens payloads of
// the sizes the module seals (a data chunk of 64 KiB and of 1 MiB), with a key set once as for one
// replay and a fresh nonce and the chunk's associated data per payload, as the module does.
//
// Each repetition runs every cipher once on the same payloads, the order turned by one each time
// so that the machine's drifts fall on all of them; a figure is the median of the repetitions
// with their spread: MiB/s of each, and each one's speed over XChaCha20-Poly1305's in the same
// repetition. LOCALREPLAY_AEAD_BENCH_MIB sets the bytes each cipher seals per repetition (64 MiB).
#include "BenchmarkSupport.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace BenchmarkSupport;

namespace
{
	constexpr size_t TagBytes = 16;
	constexpr size_t AssociatedBytes = 28;

	// One cipher under one key: Seal writes nonce, ciphertext and tag; Open checks and reverses it.
	struct FCipher
	{
		std::string Name;
		size_t NonceBytes = 12;
		std::function<bool(const uint8* Plain, size_t Size, const uint8* Associated, uint8* Out)> Seal;
		std::function<bool(const uint8* Stored, size_t Size, const uint8* Associated, uint8* Out)> Open;
	};

	// An EVP context with its cipher and key set once, the nonce set per payload.
	class FEvpAead
	{
	public:
		FEvpAead(const EVP_CIPHER* Cipher, const uint8* Key) : Encrypt(EVP_CIPHER_CTX_new()), Decrypt(EVP_CIPHER_CTX_new())
		{
			bReady = Encrypt && Decrypt && EVP_EncryptInit_ex(Encrypt, Cipher, nullptr, Key, nullptr) == 1 && EVP_DecryptInit_ex(Decrypt, Cipher, nullptr, Key, nullptr) == 1;
		}
		~FEvpAead()
		{
			EVP_CIPHER_CTX_free(Encrypt);
			EVP_CIPHER_CTX_free(Decrypt);
		}
		FEvpAead(const FEvpAead&) = delete;
		FEvpAead& operator=(const FEvpAead&) = delete;

		bool Seal(const uint8* Plain, size_t Size, const uint8* Associated, uint8* Out)
		{
			randombytes_buf(Out, 12);
			int Written = 0;
			int Final = 0;
			return bReady && EVP_EncryptInit_ex(Encrypt, nullptr, nullptr, nullptr, Out) == 1 &&
				EVP_EncryptUpdate(Encrypt, nullptr, &Written, Associated, static_cast<int>(AssociatedBytes)) == 1 &&
				EVP_EncryptUpdate(Encrypt, Out + 12, &Written, Plain, static_cast<int>(Size)) == 1 && EVP_EncryptFinal_ex(Encrypt, Out + 12 + Written, &Final) == 1 &&
				EVP_CIPHER_CTX_ctrl(Encrypt, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TagBytes), Out + 12 + Size) == 1;
		}

		bool Open(const uint8* Stored, size_t Size, const uint8* Associated, uint8* Out)
		{
			const size_t Plain = Size - 12 - TagBytes;
			int Written = 0;
			int Final = 0;
			return bReady && EVP_DecryptInit_ex(Decrypt, nullptr, nullptr, nullptr, Stored) == 1 &&
				EVP_DecryptUpdate(Decrypt, nullptr, &Written, Associated, static_cast<int>(AssociatedBytes)) == 1 &&
				EVP_DecryptUpdate(Decrypt, Out, &Written, Stored + 12, static_cast<int>(Plain)) == 1 &&
				EVP_CIPHER_CTX_ctrl(Decrypt, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TagBytes), const_cast<uint8*>(Stored + 12 + Plain)) == 1 &&
				EVP_DecryptFinal_ex(Decrypt, Out + Written, &Final) == 1;
		}

	private:
		EVP_CIPHER_CTX* Encrypt;
		EVP_CIPHER_CTX* Decrypt;
		bool bReady = false;
	};

	void BM_AeadCandidates(benchmark::State& State)
	{
		if (sodium_init() < 0)
		{
			State.SkipWithError("libsodium could not be initialised");
			return;
		}
		uint8 Key[32];
		randombytes_buf(Key, sizeof(Key));
		uint8 Associated[AssociatedBytes];
		randombytes_buf(Associated, sizeof(Associated));

		crypto_aead_aes256gcm_state SodiumGcm;
		const bool bSodiumGcm = crypto_aead_aes256gcm_is_available() && crypto_aead_aes256gcm_beforenm(&SodiumGcm, Key) == 0;
		FEvpAead OpenSslGcm(EVP_aes_256_gcm(), Key);
		FEvpAead OpenSslChaCha(EVP_chacha20_poly1305(), Key);

		std::vector<FCipher> Ciphers;
		Ciphers.push_back(FCipher{"libsodium XChaCha20-Poly1305", crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
			[&](const uint8* Plain, size_t Size, const uint8* Ad, uint8* Out) {
				randombytes_buf(Out, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
				return crypto_aead_xchacha20poly1305_ietf_encrypt(Out + 24, nullptr, Plain, Size, Ad, AssociatedBytes, nullptr, Out, Key) == 0;
			},
			[&](const uint8* Stored, size_t Size, const uint8* Ad, uint8* Out) {
				return crypto_aead_xchacha20poly1305_ietf_decrypt(Out, nullptr, nullptr, Stored + 24, Size - 24, Ad, AssociatedBytes, Stored, Key) == 0;
			}});
		if (bSodiumGcm)
		{
			Ciphers.push_back(FCipher{"libsodium AES-256-GCM", crypto_aead_aes256gcm_NPUBBYTES,
				[&](const uint8* Plain, size_t Size, const uint8* Ad, uint8* Out) {
					randombytes_buf(Out, crypto_aead_aes256gcm_NPUBBYTES);
					return crypto_aead_aes256gcm_encrypt_afternm(Out + 12, nullptr, Plain, Size, Ad, AssociatedBytes, nullptr, Out, &SodiumGcm) == 0;
				},
				[&](const uint8* Stored, size_t Size, const uint8* Ad, uint8* Out) {
					return crypto_aead_aes256gcm_decrypt_afternm(Out, nullptr, nullptr, Stored + 12, Size - 12, Ad, AssociatedBytes, Stored, &SodiumGcm) == 0;
				}});
		}
		Ciphers.push_back(FCipher{"OpenSSL AES-256-GCM", 12, [&](const uint8* P, size_t S, const uint8* Ad, uint8* O) { return OpenSslGcm.Seal(P, S, Ad, O); },
			[&](const uint8* St, size_t S, const uint8* Ad, uint8* O) { return OpenSslGcm.Open(St, S, Ad, O); }});
		Ciphers.push_back(FCipher{"OpenSSL ChaCha20-Poly1305", 12, [&](const uint8* P, size_t S, const uint8* Ad, uint8* O) { return OpenSslChaCha.Seal(P, S, Ad, O); },
			[&](const uint8* St, size_t S, const uint8* Ad, uint8* O) { return OpenSslChaCha.Open(St, S, Ad, O); }});

		const int64 BytesPerRun = EnvInt("LOCALREPLAY_AEAD_BENCH_MIB", 64, 1) * 1024 * 1024;
		const int32 Runs = Repetitions();
		for (auto _ : State)
		{
			for (const size_t PayloadBytes : {size_t(64) * 1024, size_t(1024) * 1024})
			{
				const std::string Size = PayloadBytes < 1024 * 1024 ? "64 KiB" : "1 MiB";
				const int64 Payloads = std::max<int64>(BytesPerRun / static_cast<int64>(PayloadBytes), 1);
				const double MiB = static_cast<double>(Payloads) * static_cast<double>(PayloadBytes) / (1024.0 * 1024.0);
				std::vector<uint8> Plain(PayloadBytes);
				randombytes_buf(Plain.data(), Plain.size());
				std::vector<uint8> Stored(PayloadBytes + 24 + TagBytes);
				std::vector<uint8> Opened(PayloadBytes);
				for (int32 Run = 0; Run < Runs; ++Run)
				{
					std::vector<double> Seal(Ciphers.size());
					std::vector<double> Open(Ciphers.size());
					for (size_t Turn = 0; Turn < Ciphers.size(); ++Turn)
					{
						const size_t Index = (Turn + static_cast<size_t>(Run)) % Ciphers.size();
						FCipher& Cipher = Ciphers[Index];
						const size_t StoredBytes = Cipher.NonceBytes + PayloadBytes + TagBytes;
						bool bOk = true;
						double Start = NowSeconds();
						for (int64 Payload = 0; Payload < Payloads; ++Payload)
						{
							bOk = Cipher.Seal(Plain.data(), PayloadBytes, Associated, Stored.data()) && bOk;
						}
						Seal[Index] = MiB / (NowSeconds() - Start);
						Start = NowSeconds();
						for (int64 Payload = 0; Payload < Payloads; ++Payload)
						{
							bOk = Cipher.Open(Stored.data(), StoredBytes, Associated, Opened.data()) && bOk;
						}
						Open[Index] = MiB / (NowSeconds() - Start);
						// A cipher that does not give its plaintext back measures nothing.
						if (!bOk || std::memcmp(Opened.data(), Plain.data(), PayloadBytes) != 0)
						{
							State.SkipWithError((Cipher.Name + " did not open what it sealed").c_str());
							return;
						}
					}
					for (size_t Index = 0; Index < Ciphers.size(); ++Index)
					{
						const std::string Name = Ciphers[Index].Name + ", " + Size;
						Figure(Name + ", seal MiB/s", "(reference)", EGoal::AtLeast, 0.0).Samples.Add(Seal[Index]);
						Figure(Name + ", open MiB/s", "(reference)", EGoal::AtLeast, 0.0).Samples.Add(Open[Index]);
						if (Index != 0)
						{
							Figure(Name + ", seal vs XChaCha20-Poly1305", "(reference)", EGoal::AtLeast, 0.0).Samples.Add(Seal[Index] / Seal[0]);
							Figure(Name + ", open vs XChaCha20-Poly1305", "(reference)", EGoal::AtLeast, 0.0).Samples.Add(Open[Index] / Open[0]);
						}
					}
				}
			}
			State.SetIterationTime(1.0);
		}
	}
}

BENCHMARK(BM_AeadCandidates)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
	return BenchmarkMain(argc, argv);
}
