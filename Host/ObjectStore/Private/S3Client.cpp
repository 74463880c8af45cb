/*
 * Performs S3 operations over HTTP with libcurl and reports each outcome as an FS3Response. An
 * operation fills an FRequest and hands it to Send, which repeats SendOnce while the failure looks
 * temporary; SendOnce signs the request, transfers it and words the error. Listing and multipart
 * operations then pick their values out of the XML answer with XmlValues. A client's requests all
 * run on its single curl handle, so two threads must not use one client at the same time. A
 * transport failure leaves Status at 0 with CurlError set, while an HTTP failure carries its
 * status.
 */
#include "ObjectStore/S3Client.h"

#include "HAL/FileManager.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace ObjectStore
{
namespace
{
// The first caller does the set-up and concurrent callers wait for it, so no client creates its
// handle before the libraries are ready.
void InitCurlOnce()
{
	static std::once_flag Once;
	std::call_once(Once, [] {
		// OpenSSL (the signing's hashes) must not tear itself down at exit: the read-ahead threads
		// of a file manager destroyed later in the exit would then leave their per-thread state
		// behind. Process exit frees it all anyway.
		OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
		// Comes second because curl may initialise OpenSSL itself, and the no-atexit option counts
		// only in OpenSSL's first initialisation.
		curl_global_init(CURL_GLOBAL_DEFAULT);
	});
}

// The current UTC time in the form 20261231T235959Z. gmtime_r fills a local record, so clients on
// different threads do not share gmtime's static buffer.
std::string AmzDateNow()
{
	const std::time_t Now = std::time(nullptr);
	std::tm Utc{};
	gmtime_r(&Now, &Utc);
	char Text[32];
	std::strftime(Text, sizeof(Text), "%Y%m%dT%H%M%SZ", &Utc);
	return Text;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string Lower(std::string Text)
{
	std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
	return Text;
}

// Replaces XML entities in one pass from left to right. Output is not scanned again, so "&amp;lt;"
// becomes "&lt;" and not "<". Entities with unknown names are kept as written.
std::string Unescaped(std::string_view Text)
{
	std::string Out;
	for (size_t I = 0; I < Text.size(); ++I)
	{
		if (Text[I] != '&')
		{
			Out += Text[I];
			continue;
		}
		const size_t End = Text.find(';', I);
		if (End == std::string_view::npos)
		{
			// An ampersand with no semicolon anywhere after it cannot start an entity, so the rest
			// is copied unchanged.
			Out += Text.substr(I);
			break;
		}
		const std::string_view Entity = Text.substr(I + 1, End - I - 1);
		if (Entity == "amp") Out += '&';
		else if (Entity == "lt") Out += '<';
		else if (Entity == "gt") Out += '>';
		else if (Entity == "quot") Out += '"';
		else if (Entity == "apos") Out += '\'';
		else if (!Entity.empty() && Entity[0] == '#')
		{
			const bool bHex = Entity.size() > 1 && (Entity[1] == 'x' || Entity[1] == 'X');
			// "&#65;" and "&#x41;" both give 65, the letter A. From 0x80 up the code point takes
			// several bytes: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
			const unsigned long Code = std::strtoul(std::string(Entity.substr(bHex ? 2 : 1)).c_str(), nullptr, bHex ? 16 : 10);
			// UTF-8 of the code point.
			if (Code < 0x80) Out += static_cast<char>(Code);
			else if (Code < 0x800) { Out += static_cast<char>(0xC0 | (Code >> 6)); Out += static_cast<char>(0x80 | (Code & 0x3F)); }
			else if (Code < 0x10000) { Out += static_cast<char>(0xE0 | (Code >> 12)); Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F)); Out += static_cast<char>(0x80 | (Code & 0x3F)); }
			else { Out += static_cast<char>(0xF0 | (Code >> 18)); Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F)); Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F)); Out += static_cast<char>(0x80 | (Code & 0x3F)); }
		}
		else Out += std::string("&") + std::string(Entity) + ";";
		// End is the semicolon; the loop's increment then steps past it.
		I = End;
	}
	return Out;
}

// "2026-12-31T23:59:59.000Z" as seconds since 1970.
int64_t ParseIsoTime(const std::string& Text)
{
	std::tm Utc{};
	// Reading stops after the seconds, so the fraction and the Z are ignored. Text that does not
	// yield all six numbers gives 0.
	if (sscanf(Text.c_str(), "%d-%d-%dT%d:%d:%d", &Utc.tm_year, &Utc.tm_mon, &Utc.tm_mday, &Utc.tm_hour, &Utc.tm_min, &Utc.tm_sec) != 6)
	{
		return 0;
	}
	// std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
	Utc.tm_year -= 1900;
	Utc.tm_mon -= 1;
	// timegm reads the fields as UTC, where mktime would apply the machine's time zone.
	return static_cast<int64_t>(timegm(&Utc));
}

// Picks the connection and transfer failures that another try may get past. An abort by callback
// falls under default, so a cancelled transfer is not repeated.
bool IsRetriableCurlError(int Code)
{
	switch (Code)
	{
		case CURLE_COULDNT_CONNECT:
		case CURLE_COULDNT_RESOLVE_HOST:
		case CURLE_SEND_ERROR:
		case CURLE_RECV_ERROR:
		case CURLE_GOT_NOTHING:
		case CURLE_PARTIAL_FILE:
		case CURLE_OPERATION_TIMEDOUT:
			return true;
		default:
			return false;
	}
}

// Reading position in an upload body that it does not own. SendOnce makes a new one for each
// attempt, so a retry sends the body from its first byte.
struct FUploadCursor
{
	std::span<const uint8_t> Body;
	size_t Sent = 0;
};

// Curl's read callback. Take is limited to what is left, so Sent cannot pass the body's size and
// the subtraction cannot wrap. Returning 0 at the end tells curl that the upload is complete.
size_t ReadBody(char* Buffer, size_t Size, size_t Count, void* User)
{
	FUploadCursor& Cursor = *static_cast<FUploadCursor*>(User);
	const size_t Take = std::min(Size * Count, Cursor.Body.size() - Cursor.Sent);
	std::copy_n(Cursor.Body.data() + Cursor.Sent, Take, reinterpret_cast<uint8_t*>(Buffer));
	Cursor.Sent += Take;
	return Take;
}

// Curl's progress callback. A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK,
// which SendOnce words as "cancelled".
int StopWhenCancelled(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
	return static_cast<const std::atomic<bool>*>(User)->load() ? 1 : 0;
}

// Curl delivers the body in pieces, hence the append. Returning any other count than the one
// received would make curl fail the transfer.
size_t WriteBody(char* Data, size_t Size, size_t Count, void* User)
{
	static_cast<std::string*>(User)->append(Data, Size * Count);
	return Size * Count;
}

// Curl calls this once per header line. Names are stored in lower case, since HTTP header names
// ignore case; a repeated header keeps its last value, and the blank line that ends the headers
// has no colon and is dropped.
size_t WriteHeader(char* Data, size_t Size, size_t Count, void* User)
{
	auto& Headers = *static_cast<std::map<std::string, std::string>*>(User);
	const std::string_view Line(Data, Size * Count);
	const size_t Colon = Line.find(':');
	if (Line.starts_with("HTTP/"))
	{
		// A new answer (after a 100 Continue, say): only the last one's headers count.
		Headers.clear();
	}
	else if (Colon != std::string_view::npos)
	{
		// Only the first colon splits the line, so a value such as a time of day keeps its own
		// colons.
		std::string_view Value = Line.substr(Colon + 1);
		while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t')) Value.remove_prefix(1);
		while (!Value.empty() && (Value.back() == '\r' || Value.back() == '\n' || Value.back() == ' ')) Value.remove_suffix(1);
		Headers[Lower(std::string(Line.substr(0, Colon)))] = std::string(Value);
	}
	return Size * Count;
}
} // namespace

// One request before signing. Body is a view, so the caller's bytes must stay alive until Send
// returns. bHasBody is separate from the size: an empty object is still uploaded with a
// content-md5 header, while creating a bucket is a PUT without one.
struct FS3Client::FRequest
{
	std::string Method;
	FS3Target Target;
	std::vector<std::pair<std::string, std::string>> Query;
	std::vector<std::pair<std::string, std::string>> Headers;
	std::span<const uint8_t> Body;
	bool bHasBody = false;
	// For messages: what the request does.
	std::string What;
};

// The name must be given in lower case, as WriteHeader stores it. A missing header and an empty
// one both give an empty string.
std::string FS3Response::Header(const std::string& LowerName) const
{
	const auto Found = Headers.find(LowerName);
	return Found == Headers.end() ? std::string() : Found->second;
}

// Strips the surrounding quotes, which GetObject and CompleteMultipartUpload put back when they
// send a tag. A weak tag such as W/"abc" does not start with a quote and stays as it is.
std::string FS3Response::ETag() const
{
	std::string Tag = Header("etag");
	if (Tag.size() >= 2 && Tag.front() == '"' && Tag.back() == '"')
	{
		Tag = Tag.substr(1, Tag.size() - 2);
	}
	return Tag;
}

// An unset variable counts as empty. AWS_REGION wins over AWS_DEFAULT_REGION. Missing keys are not
// reported here; they just leave their fields empty.
FS3Credentials FS3Credentials::FromEnvironment()
{
	FS3Credentials Out;
	auto Get = [](const char* Name) {
		const char* Value = std::getenv(Name);
		return Value ? std::string(Value) : std::string();
	};
	Out.AccessKeyId = Get("AWS_ACCESS_KEY_ID");
	Out.SecretAccessKey = Get("AWS_SECRET_ACCESS_KEY");
	Out.Region = Get("AWS_REGION");
	if (Out.Region.empty()) Out.Region = Get("AWS_DEFAULT_REGION");
	if (Out.Region.empty()) Out.Region = "us-east-1";
	return Out;
}

// Parses into a separate record and assigns Out only at the end, so a failure leaves Out unchanged
// and sets OutError.
bool FS3Credentials::FromFile(const std::string& Path, FS3Credentials& Out, std::string& OutError)
{
	std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(FString::FromUtf8(Path), FILEREAD_NoFollow);
	// The limit is 65536 bytes; the file is read into memory whole.
	if (!Reader || Reader->TotalSize() > (1 << 16))
	{
		OutError = "cannot read credentials file " + Path + " (missing, not a regular file, or too large)";
		return false;
	}
	// The mode of the file open here, so the file checked is the file read.
	uint32 Mode = 0;
	// The octal mask 077 keeps the permission bits of group and others: 0600 gives 0 and passes,
	// 0640 gives 040 and is refused. A mode that cannot be read is refused too.
	if (!Reader->GetFilePermissions(Mode) || (Mode & 077) != 0)
	{
		OutError = "credentials file " + Path + " can be read or written by others (make it mode 0600)";
		return false;
	}
	std::string Text(static_cast<size_t>(Reader->TotalSize()), '\0');
	Reader->Serialize(Text.data(), static_cast<int64>(Text.size()));
	if (Reader->IsError())
	{
		OutError = "cannot read credentials file " + Path;
		return false;
	}
	FS3Credentials Read;
	// Emptied so that the check after the loop can tell whether the file named a region.
	Read.Region.clear();
	size_t Start = 0;
	int LineNumber = 0;
	// A last line without a newline sets End to the size and Start to one past it, which ends the
	// loop. Text ending in a newline gives one more, empty line, which is skipped.
	while (Start <= Text.size())
	{
		size_t End = Text.find('\n', Start);
		if (End == std::string::npos) End = Text.size();
		std::string Line = Text.substr(Start, End - Start);
		Start = End + 1;
		++LineNumber;
		// A hash sign starts a comment anywhere in the line, even inside a value.
		if (const size_t Hash = Line.find('#'); Hash != std::string::npos) Line.resize(Hash);
		auto Trim = [](std::string S) {
			const size_t First = S.find_first_not_of(" \t\r");
			const size_t Last = S.find_last_not_of(" \t\r");
			return First == std::string::npos ? std::string() : S.substr(First, Last - First + 1);
		};
		Line = Trim(Line);
		// Section headings are skipped, not told apart: names from all sections fill the same
		// record and the last value wins.
		if (Line.empty() || Line.front() == '[') continue;
		// The first equals sign splits the line, so a value may contain more of them.
		const size_t Equals = Line.find('=');
		if (Equals == std::string::npos)
		{
			OutError = "credentials file " + Path + ": line " + std::to_string(LineNumber) + " is not 'name = value'";
			return false;
		}
		const std::string Name = Lower(Trim(Line.substr(0, Equals)));
		const std::string Value = Trim(Line.substr(Equals + 1));
		// Other names are ignored, so a file may hold further settings.
		if (Name == "aws_access_key_id") Read.AccessKeyId = Value;
		else if (Name == "aws_secret_access_key") Read.SecretAccessKey = Value;
		else if (Name == "region" || Name == "aws_region") Read.Region = Value;
	}
	if (Read.Region.empty()) Read.Region = "us-east-1";
	if (!Read.IsComplete())
	{
		OutError = "credentials file " + Path + " lacks aws_access_key_id or aws_secret_access_key";
		return false;
	}
	Out = std::move(Read);
	return true;
}

// Trailing slashes are cut from the endpoint because SendOnce appends a path that begins with one.
// The library set-up has to come before curl_easy_init.
FS3Client::FS3Client(FS3Options InOptions, FS3Credentials InCredentials) : Options(std::move(InOptions)), Credentials(std::move(InCredentials))
{
	InitCurlOnce();
	while (!Options.Endpoint.empty() && Options.Endpoint.back() == '/') Options.Endpoint.pop_back();
	Curl = curl_easy_init();
}

FS3Client::~FS3Client()
{
	curl_easy_cleanup(static_cast<CURL*>(Curl));
}

std::string FS3Client::Describe(const FS3Target& Target)
{
	return "s3://" + Target.Bucket + (Target.Key.empty() ? "" : "/" + Target.Key);
}

// Repeats a request after a 5xx status or a passing transport failure; a 4xx answer returns at
// once. MaxRetries counts the repeats, so 3 allows four attempts.
FS3Response FS3Client::Send(const FRequest& Request)
{
	std::mt19937_64 Random(std::random_device{}());
	FS3Response Response;
	for (int Attempt = 0;; ++Attempt)
	{
		Response = SendOnce(Request);
		Response.Attempts = Attempt + 1;
		const bool bRetriable = Response.Status >= 500 || (Response.Status == 0 && IsRetriableCurlError(Response.CurlError));
		if (!bRetriable || Attempt >= Options.MaxRetries || IsCancelled())
		{
			break;
		}
		// The upper limit doubles per attempt up to MaxBackoffMs: with a base of 100 and a maximum
		// of 5000 it runs 100, 200, 400 and reaches 5000 at the seventh wait. The actual wait is
		// random between 0 and that limit, so clients that failed together do not return together.
		// Capping the shift at 20 keeps the 64-bit value from overflowing.
		const int64_t Cap = std::min<int64_t>(Options.MaxBackoffMs, static_cast<int64_t>(Options.BaseBackoffMs) << std::min(Attempt, 20));
		const auto WakeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(Cap > 0 ? static_cast<int64_t>(Random() % static_cast<uint64_t>(Cap + 1)) : 0);
		// Sleeps at most 50 ms at a time to notice a cancellation early. The loop then enters
		// SendOnce once more, which returns the "cancelled" response without using the network.
		while (std::chrono::steady_clock::now() < WakeAt && !IsCancelled())
		{
			std::this_thread::sleep_until(std::min(WakeAt, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
		}
	}
	if (!Response.Ok() && Response.Attempts > 1)
	{
		Response.Error += " (after " + std::to_string(Response.Attempts) + " tries)";
	}
	return Response;
}

// Without a Cancel flag a request cannot be cancelled. The flag belongs to the caller and must
// outlive the client's requests.
bool FS3Client::IsCancelled() const
{
	return Options.Cancel && Options.Cancel->load();
}

// Makes a single attempt. The server recomputes the signature from what it receives, so host,
// path, query and headers must go out just as they were signed; change them before signing or not
// at all.
FS3Response FS3Client::SendOnce(const FRequest& Request)
{
	CURL* Handle = static_cast<CURL*>(Curl);
	// Clears the previous request's options, such as a HEAD's NOBODY or a PUT's UPLOAD, but keeps
	// open connections for reuse.
	curl_easy_reset(Handle);
	if (IsCancelled())
	{
		FS3Response Cancelled;
		// The same code as for a transfer stopped midway, so Send does not retry it.
		Cancelled.CurlError = CURLE_ABORTED_BY_CALLBACK;
		Cancelled.Error = Request.What + " " + Describe(Request.Target) + ": cancelled (" + Options.Endpoint + ")";
		return Cancelled;
	}

	const size_t SchemeEnd = Options.Endpoint.find("://");
	const std::string Scheme = SchemeEnd == std::string::npos ? "http" : Options.Endpoint.substr(0, SchemeEnd);
	std::string HostPort = SchemeEnd == std::string::npos ? Options.Endpoint : Options.Endpoint.substr(SchemeEnd + 3);
	std::string Path;
	// For bucket logs and key a.txt, virtual-host style gives host logs.<endpoint host> and path
	// /a.txt; otherwise the host stays and the path is /logs/a.txt.
	if (Options.bVirtualHost && !Request.Target.Bucket.empty())
	{
		HostPort = Request.Target.Bucket + "." + HostPort;
		Path = "/" + UriEncode(Request.Target.Key, true);
	}
	else
	{
		Path = "/" + Request.Target.Bucket;
		if (!Request.Target.Key.empty()) Path += "/" + UriEncode(Request.Target.Key, true);
	}

	FSigningInput Signing;
	Signing.Method = Request.Method;
	Signing.CanonicalUri = Path;
	Signing.Query = Request.Query;
	// Read anew for each attempt, since S3 refuses signatures whose time is too far from its own.
	Signing.AmzDate = AmzDateNow();
	Signing.Region = Credentials.Region;
	// UNSIGNED-PAYLOAD is S3's marker for a body left out of the signature; it saves hashing the
	// body.
	Signing.PayloadHash = Options.bSignPayload ? LowerHex(Sha256(Request.Body)) : "UNSIGNED-PAYLOAD";
	Signing.Headers = {{"host", HostPort}, {"x-amz-date", Signing.AmzDate}, {"x-amz-content-sha256", Signing.PayloadHash}};
	for (const auto& Header : Request.Headers) Signing.Headers.push_back(Header);
	if (Request.bHasBody)
	{
		// Lets the server reject a body damaged on the way. It is added before signing, so the
		// signature covers it as well.
		const FDigestMd5 Digest = Md5(Request.Body);
		Signing.Headers.emplace_back("content-md5", Base64(Digest));
	}

	curl_slist* HeaderList = nullptr;
	for (const auto& [Name, Value] : Signing.Headers)
	{
		// Curl copies the string, so a temporary will do; the list itself must live until the
		// transfer ends.
		HeaderList = curl_slist_append(HeaderList, (Name + ": " + Value).c_str());
	}
	const std::string Authorization = "Authorization: " + AuthorizationHeader(Signing, Credentials.AccessKeyId, Credentials.SecretAccessKey);
	HeaderList = curl_slist_append(HeaderList, Authorization.c_str());
	// No 100-continue round trip, and no content type guessed for bodies.
	HeaderList = curl_slist_append(HeaderList, "Expect:");
	HeaderList = curl_slist_append(HeaderList, "Content-Type:");

	const std::string Query = CanonicalQuery(Request.Query);
	const std::string Url = Scheme + "://" + HostPort + Path + (Query.empty() ? "" : "?" + Query);

	FS3Response Response;
	FUploadCursor Cursor{Request.Body, 0};
	// Curl keeps pointers to this buffer, the response and the cursor, so they must stay in place
	// until curl_easy_perform returns.
	char ErrorText[CURL_ERROR_SIZE] = {};
	curl_easy_setopt(Handle, CURLOPT_URL, Url.c_str());
	curl_easy_setopt(Handle, CURLOPT_HTTPHEADER, HeaderList);
	// Keeps curl from using signals for timeouts, which is unsuitable in a program with several
	// threads.
	curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
	if (!Options.bReuseConnections)
	{
		curl_easy_setopt(Handle, CURLOPT_FORBID_REUSE, 1L);
	}
	if (Options.Cancel)
	{
		// Curl calls the progress callback only while NOPROGRESS is 0.
		curl_easy_setopt(Handle, CURLOPT_NOPROGRESS, 0L);
		curl_easy_setopt(Handle, CURLOPT_XFERINFOFUNCTION, &StopWhenCancelled);
		curl_easy_setopt(Handle, CURLOPT_XFERINFODATA, Options.Cancel);
	}
	curl_easy_setopt(Handle, CURLOPT_ERRORBUFFER, ErrorText);
	curl_easy_setopt(Handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Options.ConnectTimeoutMs));
	// A transfer below one byte per second for StallTimeoutSeconds fails as a timeout, which Send
	// may retry. There is no limit on the total time, so a large body may take as long as it keeps
	// moving.
	curl_easy_setopt(Handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(Handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(Options.StallTimeoutSeconds));
	curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, &WriteBody);
	curl_easy_setopt(Handle, CURLOPT_WRITEDATA, &Response.Body);
	curl_easy_setopt(Handle, CURLOPT_HEADERFUNCTION, &WriteHeader);
	curl_easy_setopt(Handle, CURLOPT_HEADERDATA, &Response.Headers);
	if (Request.Method == "HEAD")
	{
		// Without this, curl would wait for the body that Content-Length announces but a HEAD
		// answer never contains.
		curl_easy_setopt(Handle, CURLOPT_NOBODY, 1L);
	}
	else if (Request.Method == "PUT")
	{
		curl_easy_setopt(Handle, CURLOPT_UPLOAD, 1L);
		curl_easy_setopt(Handle, CURLOPT_READFUNCTION, &ReadBody);
		curl_easy_setopt(Handle, CURLOPT_READDATA, &Cursor);
		// A known size makes curl send a Content-Length instead of a chunked body.
		curl_easy_setopt(Handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
	}
	else if (Request.Method == "POST")
	{
		curl_easy_setopt(Handle, CURLOPT_POST, 1L);
		// Curl does not copy these bytes, and the explicit size lets them contain zeros.
		curl_easy_setopt(Handle, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(Request.Body.data()));
		curl_easy_setopt(Handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
	}
	else if (Request.Method != "GET")
	{
		curl_easy_setopt(Handle, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
	}

	const CURLcode Result = curl_easy_perform(Handle);
	curl_slist_free_all(HeaderList);
	const std::string Where = Request.What + " " + Describe(Request.Target);
	if (Result != CURLE_OK)
	{
		// The connection may break after a status has arrived; 0 marks this as a transport failure
		// for Send. Part of the body may remain in the response.
		Response.Status = 0;
		Response.CurlError = Result;
		const std::string Why = Result == CURLE_ABORTED_BY_CALLBACK ? "cancelled" : ErrorText[0] ? std::string(ErrorText) : std::string(curl_easy_strerror(Result));
		Response.Error = Where + ": " + Why + " (" + Options.Endpoint + ")";
		return Response;
	}
	curl_easy_getinfo(Handle, CURLINFO_RESPONSE_CODE, &Response.Status);
	// S3 may answer 200 and still report an error in the body (a multipart completion, say).
	const bool bErrorBody = Response.Body.find("<Error>") != std::string::npos;
	if (!Response.Ok() || bErrorBody)
	{
		// A HEAD answer has no body and thus no code or message, so the fixed texts below explain
		// the common statuses.
		const std::vector<std::string> Codes = XmlValues(Response.Body, "Code");
		const std::vector<std::string> Messages = XmlValues(Response.Body, "Message");
		Response.ErrorCode = Codes.empty() ? std::string() : Codes.front();
		if (Response.Ok())
		{
			// Treated as the server's failure, which a retry may mend.
			Response.Status = 500;
		}
		Response.Error = Where + ": HTTP " + std::to_string(Response.Status);
		if (!Response.ErrorCode.empty()) Response.Error += " " + Response.ErrorCode;
		if (!Messages.empty()) Response.Error += ": " + Messages.front();
		else if (Response.Status == 404) Response.Error += ": no such object";
		else if (Response.Status == 412) Response.Error += ": the object changed";
		else if (Response.Status == 403) Response.Error += ": access denied";
	}
	return Response;
}

FS3Response FS3Client::CreateBucket(const std::string& Bucket)
{
	FRequest Request{"PUT", {Bucket, ""}, {}, {}, {}, false, "create bucket"};
	return Send(Request);
}

FS3Response FS3Client::DeleteBucket(const std::string& Bucket)
{
	return Send({"DELETE", {Bucket, ""}, {}, {}, {}, false, "delete bucket"});
}

FS3Response FS3Client::PutObject(const FS3Target& Target, std::span<const uint8_t> Body)
{
	return Send({"PUT", Target, {}, {}, Body, true, "PUT"});
}

// A negative Length means up to the end of the object; with Offset 0 as well, no range is sent.
// IfMatch is a tag without quotes, and if the object no longer has it the server answers 412.
FS3Response FS3Client::GetObject(const FS3Target& Target, int64_t Offset, int64_t Length, const std::string& IfMatch)
{
	FRequest Request{"GET", Target, {}, {}, {}, false, "GET"};
	const bool bRanged = Offset > 0 || Length >= 0;
	if (bRanged)
	{
		// The last byte is included: Offset 100 and Length 50 give bytes=100-149, and a negative
		// Length gives bytes=100-.
		Request.Headers.emplace_back("range", "bytes=" + std::to_string(Offset) + "-" + (Length >= 0 ? std::to_string(Offset + Length - 1) : std::string()));
	}
	if (!IfMatch.empty())
	{
		Request.Headers.emplace_back("if-match", "\"" + IfMatch + "\"");
	}
	FS3Response Response = Send(Request);
	if (!Response.Ok() || !bRanged)
	{
		return Response;
	}
	const std::string Where = "GET " + Describe(Target);
	if (Response.Status == 200)
	{
		// The server sent the whole object: keep the range asked for.
		if (static_cast<int64_t>(Response.Body.size()) < Offset)
		{
			// substr throws when its start lies past the end, so that case is handled apart and
			// gives an empty body.
			Response.Body.clear();
		}
		else
		{
			Response.Body = Response.Body.substr(static_cast<size_t>(Offset), Length >= 0 ? static_cast<size_t>(Length) : std::string::npos);
		}
		return Response;
	}
	long long First = -1, Last = -1, Total = -1;
	const std::string Range = Response.Header("content-range");
	// The answer may be shorter than asked, as when the object ends first: for 50 bytes from 100
	// of a 120-byte object, "bytes 100-119/120" with 20 bytes passes. Another start, a size that
	// differs from the header or more bytes than asked is refused.
	if (sscanf(Range.c_str(), "bytes %lld-%lld/%lld", &First, &Last, &Total) != 3 || First != Offset || Last < First ||
		static_cast<int64_t>(Response.Body.size()) != Last - First + 1 || (Length >= 0 && Last - First + 1 > Length))
	{
		// Set after Send has returned, so it is not retried. The body is emptied so that no caller
		// uses the wrong bytes.
		Response.Status = 502;
		Response.Error = Where + ": the answer holds other bytes than the range asked for (Content-Range '" + Range + "', " + std::to_string(Response.Body.size()) + " bytes)";
		Response.Body.clear();
	}
	return Response;
}

FS3Response FS3Client::HeadObject(const FS3Target& Target)
{
	return Send({"HEAD", Target, {}, {}, {}, false, "HEAD"});
}

FS3Response FS3Client::DeleteObject(const FS3Target& Target)
{
	return Send({"DELETE", Target, {}, {}, {}, false, "DELETE"});
}

// Follows continuation tokens until the last page and collects everything in Out. If a page fails,
// its response is returned and Out keeps the pages before it.
FS3Response FS3Client::ListObjects(const std::string& Bucket, const std::string& Prefix, const std::string& Delimiter, FS3Listing& Out)
{
	Out = FS3Listing();
	std::string Token;
	for (;;)
	{
		FRequest Request{"GET", {Bucket, ""}, {{"list-type", "2"}, {"prefix", Prefix}}, {}, {}, false, "list"};
		if (!Delimiter.empty()) Request.Query.emplace_back("delimiter", Delimiter);
		if (!Token.empty()) Request.Query.emplace_back("continuation-token", Token);
		FS3Response Response = Send(Request);
		if (!Response.Ok())
		{
			return Response;
		}
		// Each Contents block is searched by itself, so a missing field cannot shift the values of
		// one object onto another. A block without a key is skipped.
		for (const std::string& Contents : XmlValues(Response.Body, "Contents"))
		{
			FS3Object Object;
			const auto Keys = XmlValues(Contents, "Key");
			const auto Sizes = XmlValues(Contents, "Size");
			const auto Tags = XmlValues(Contents, "ETag");
			const auto Times = XmlValues(Contents, "LastModified");
			if (Keys.empty()) continue;
			Object.Key = Keys.front();
			Object.Size = Sizes.empty() ? 0 : std::strtoll(Sizes.front().c_str(), nullptr, 10);
			Object.ETag = Tags.empty() ? std::string() : Tags.front();
			if (Object.ETag.size() >= 2 && Object.ETag.front() == '"') Object.ETag = Object.ETag.substr(1, Object.ETag.size() - 2);
			Object.LastModified = Times.empty() ? 0 : ParseIsoTime(Times.front());
			Out.Objects.push_back(std::move(Object));
		}
		for (const std::string& Common : XmlValues(Response.Body, "CommonPrefixes"))
		{
			for (std::string& Value : XmlValues(Common, "Prefix")) Out.CommonPrefixes.push_back(std::move(Value));
		}
		const auto Truncated = XmlValues(Response.Body, "IsTruncated");
		const auto Next = XmlValues(Response.Body, "NextContinuationToken");
		// A truncated page without a token also ends the loop; going on with an empty token would
		// fetch the first page again.
		if (Truncated.empty() || Truncated.front() != "true" || Next.empty() || Next.front().empty())
		{
			return Response;
		}
		Token = Next.front();
	}
}

// The id is needed by every later step of the upload, so a successful answer without one is turned
// into a 502 failure.
FS3Response FS3Client::CreateMultipartUpload(const FS3Target& Target, std::string& OutUploadId)
{
	FS3Response Response = Send({"POST", Target, {{"uploads", ""}}, {}, {}, false, "start multipart upload of"});
	const auto Ids = XmlValues(Response.Body, "UploadId");
	OutUploadId = Ids.empty() ? std::string() : Ids.front();
	if (Response.Ok() && OutUploadId.empty())
	{
		Response.Status = 502;
		Response.Error = "start multipart upload of " + Describe(Target) + ": the answer holds no upload id";
	}
	return Response;
}

// The caller keeps the ETag of each response and passes it with the part number to
// CompleteMultipartUpload.
FS3Response FS3Client::UploadPart(const FS3Target& Target, const std::string& UploadId, int PartNumber, std::span<const uint8_t> Body)
{
	return Send({"PUT", Target, {{"partNumber", std::to_string(PartNumber)}, {"uploadId", UploadId}}, {}, Body, true, "upload part " + std::to_string(PartNumber) + " of"});
}

// Parts are written in the order given, and S3 expects ascending numbers. Tags must come without
// quotes, as ETag() returns them. A 200 answer reporting an error becomes a 500 in SendOnce and is
// therefore retried.
FS3Response FS3Client::CompleteMultipartUpload(const FS3Target& Target, const std::string& UploadId, const std::vector<FS3Part>& Parts)
{
	std::string Xml = "<CompleteMultipartUpload>";
	for (const FS3Part& Part : Parts)
	{
		Xml += "<Part><PartNumber>" + std::to_string(Part.PartNumber) + "</PartNumber><ETag>\"" + Part.ETag + "\"</ETag></Part>";
	}
	Xml += "</CompleteMultipartUpload>";
	return Send({"POST", Target, {{"uploadId", UploadId}}, {}, BytesOf(Xml), true, "complete multipart upload of"});
}

FS3Response FS3Client::AbortMultipartUpload(const FS3Target& Target, const std::string& UploadId)
{
	return Send({"DELETE", Target, {{"uploadId", UploadId}}, {}, {}, false, "abort multipart upload of"});
}

FS3Response FS3Client::ListMultipartUploads(const FS3Target& Target, std::vector<std::string>& OutUploadIds)
{
	OutUploadIds.clear();
	FS3Response Response = Send({"GET", {Target.Bucket, ""}, {{"uploads", ""}, {"prefix", Target.Key}}, {}, {}, false, "list multipart uploads in"});
	for (const std::string& Upload : XmlValues(Response.Body, "Upload"))
	{
		const auto Keys = XmlValues(Upload, "Key");
		const auto Ids = XmlValues(Upload, "UploadId");
		// The prefix also matches longer keys, a/b2 for a/b say, so only uploads of exactly this
		// key are taken.
		if (!Keys.empty() && Keys.front() == Target.Key && !Ids.empty())
		{
			OutUploadIds.push_back(Ids.front());
		}
	}
	return Response;
}

// A plain text search, not a parser: it returns the content of each matching element in document
// order, at any depth, but misses tags with attributes. The closing bracket in Open keeps "Upload"
// from matching <UploadId>. An element that is never closed ends the search.
std::vector<std::string> XmlValues(std::string_view Xml, std::string_view Tag)
{
	std::vector<std::string> Out;
	const std::string Open = "<" + std::string(Tag) + ">";
	const std::string Close = "</" + std::string(Tag) + ">";
	size_t At = 0;
	while ((At = Xml.find(Open, At)) != std::string_view::npos)
	{
		const size_t Start = At + Open.size();
		const size_t End = Xml.find(Close, Start);
		if (End == std::string_view::npos) break;
		Out.push_back(Unescaped(Xml.substr(Start, End - Start)));
		At = End + Close.size();
	}
	return Out;
}

// Computes the tag S3 gives a multipart object: the MD5 of the parts' binary digests joined in
// part order, then a dash and the count. Three parts hash 48 bytes and end in "-3".
std::string MultipartETag(const std::vector<FDigestMd5>& PartDigests)
{
	std::vector<uint8_t> Joined;
	for (const FDigestMd5& Digest : PartDigests) Joined.insert(Joined.end(), Digest.begin(), Digest.end());
	return LowerHex(Md5(Joined)) + "-" + std::to_string(PartDigests.size());
}
} // namespace ObjectStore
