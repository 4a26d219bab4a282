/* The proxy code that widl makes from ZODezazo.idl, compiled by GCC. It
 * brackets its calls with the RPC exception macros, which mingw's headers
 * map to __try and __except, which GCC does not have. Here the guarded
 * block runs as a plain block and the "finally" block always runs after it;
 * an RPC failure that the runtime raises as an exception inside a proxy
 * call is then not turned into the call's result but reaches the host's own
 * handler, as any exception from a COM call would. */
#include <rpcproxy.h>

#undef RpcTryExcept
#undef RpcExcept
#undef RpcEndExcept
#undef RpcTryFinally
#undef RpcFinally
#undef RpcEndFinally
#undef RpcExceptionCode
#undef RpcAbnormalTermination
#define RpcTryExcept {
#define RpcExcept(expr) } if (0) {
#define RpcEndExcept }
#define RpcTryFinally {
#define RpcFinally } {
#define RpcEndFinally }
#define RpcExceptionCode() 0
#define RpcAbnormalTermination() 0

/* The IUnknown part of every proxy comes from rpcrt4; mingw's headers
 * declare it for C++ only. */
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown *This, REFIID riid, void **ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown *This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown *This);

#include "ZODezazo_p.c"
