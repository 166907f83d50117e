/* A small D3D12 program that presents like a game: a 1280 x 720 window, a device on the default
 * adapter, a direct queue, a 2-buffer flip-discard swap chain, a textured quad, and on the window
 * thread a loop of PeekMessage, one frame and Present(1, 0) with a fence wait. Written apart from
 * the stand-in (plain C, one file) so that a test of presenting programs rests on two of them.
 *
 * --render-thread: as many games do, a thread of its own draws and presents the frames while the
 * window thread only waits for its messages (GetMessage); everything is made before that thread
 * starts, on the window thread.
 *
 * The window procedure answers WM_APP with the number of presents so far; WM_CLOSE ends the
 * program with code 0. Where the runtime draws nothing from a descriptor table in a shader-visible
 * heap (vkd3d 1.6), a first test frame shows it and the quad is coloured by its vertices instead.
 * Exit codes: 0 closed, 1 a start-up step failed (named on stderr), 2 a frame failed. */
#define COBJMACROS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <initguid.h>
#include <d3d12.h>
#include <d3dcompiler.h>
#include <dxgi1_4.h>
#include <stdio.h>
#include <string.h>

enum { kWidth = 1280, kHeight = 720, kBuffers = 2, kTexSide = 64, kTestSide = 8 };

static const char kShaders[] =
    "struct V { float4 pos : SV_Position; float2 uv : TEXCOORD0; float4 color : COLOR0; };\n"
    "V vs_main(float2 pos : POSITION, float2 uv : TEXCOORD0, float4 color : COLOR0) {\n"
    "  V v; v.pos = float4(pos, 0.0, 1.0); v.uv = uv; v.color = color; return v;\n"
    "}\n"
    "Texture2D<float4> tex : register(t0);\n"
    "SamplerState point_sampler : register(s0);\n"
    "float4 ps_textured(V v) : SV_Target { return tex.Sample(point_sampler, v.uv); }\n"
    "float4 ps_coloured(V v) : SV_Target { return v.color; }\n";

typedef HRESULT(WINAPI *CompileFn)(const void *, SIZE_T, const char *, const D3D_SHADER_MACRO *, ID3DInclude *,
                                   const char *, const char *, UINT, UINT, ID3DBlob **, ID3DBlob **);

static ID3D12Device *device;
static ID3D12CommandQueue *queue;
static ID3D12CommandAllocator *allocator;
static ID3D12GraphicsCommandList *list;
static ID3D12Fence *fence;
static HANDLE fence_event;
static UINT64 fence_value;
static IDXGISwapChain3 *chain;
static ID3D12Resource *targets[kBuffers];
static ID3D12DescriptorHeap *rtv_heap, *srv_heap;
static UINT rtv_step;
static ID3D12RootSignature *root;
static ID3D12PipelineState *textured, *coloured;
static ID3D12Resource *vertices, *texture;
static D3D12_VERTEX_BUFFER_VIEW vertex_view;
static LONG presents;
static volatile LONG closed;
static int render_thread;

static int Fail(const char *step, HRESULT hr) {
  fprintf(stderr, "quad: %s failed 0x%08lX\n", step, (unsigned long)hr);
  return 1;
}

static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP) return InterlockedCompareExchange(&presents, 0, 0);
  if (message == WM_CLOSE) {
    InterlockedExchange(&closed, 1);
    if (render_thread) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

/* The header's C forms of these two return through a pointer. */
static D3D12_CPU_DESCRIPTOR_HANDLE CpuStart(ID3D12DescriptorHeap *heap) {
  D3D12_CPU_DESCRIPTOR_HANDLE at;
  heap->lpVtbl->GetCPUDescriptorHandleForHeapStart(heap, &at);
  return at;
}

static D3D12_GPU_DESCRIPTOR_HANDLE GpuStart(ID3D12DescriptorHeap *heap) {
  D3D12_GPU_DESCRIPTOR_HANDLE at;
  heap->lpVtbl->GetGPUDescriptorHandleForHeapStart(heap, &at);
  return at;
}

static D3D12_TEXTURE_COPY_LOCATION Location(ID3D12Resource *resource, D3D12_TEXTURE_COPY_TYPE type) {
  D3D12_TEXTURE_COPY_LOCATION at;
  memset(&at, 0, sizeof at);
  at.pResource = resource;
  at.Type = type;
  return at;
}

static D3D12_HEAP_PROPERTIES Heap(D3D12_HEAP_TYPE type) {
  D3D12_HEAP_PROPERTIES heap;
  memset(&heap, 0, sizeof heap);
  heap.Type = type;
  return heap;
}

static D3D12_RESOURCE_DESC Buffer(UINT64 bytes) {
  D3D12_RESOURCE_DESC desc;
  memset(&desc, 0, sizeof desc);
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = desc.DepthOrArraySize = desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return desc;
}

static D3D12_RESOURCE_DESC Texture(UINT side, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc;
  memset(&desc, 0, sizeof desc);
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = desc.Height = side;
  desc.DepthOrArraySize = desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  return desc;
}

static void Barrier(ID3D12Resource *resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier;
  memset(&barrier, 0, sizeof barrier);
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  ID3D12GraphicsCommandList_ResourceBarrier(list, 1, &barrier);
}

/* Closes the list, runs it and waits for the GPU. */
static HRESULT Run(void) {
  HRESULT hr = ID3D12GraphicsCommandList_Close(list);
  if (FAILED(hr)) return hr;
  ID3D12CommandList *lists[] = {(ID3D12CommandList *)list};
  ID3D12CommandQueue_ExecuteCommandLists(queue, 1, lists);
  hr = ID3D12CommandQueue_Signal(queue, fence, ++fence_value);
  if (FAILED(hr)) return hr;
  if (ID3D12Fence_GetCompletedValue(fence) < fence_value) {
    hr = ID3D12Fence_SetEventOnCompletion(fence, fence_value, fence_event);
    if (FAILED(hr)) return hr;
    WaitForSingleObject(fence_event, INFINITE);
  }
  return S_OK;
}

static HRESULT Begin(ID3D12PipelineState *pipeline) {
  HRESULT hr = ID3D12CommandAllocator_Reset(allocator);
  return FAILED(hr) ? hr : ID3D12GraphicsCommandList_Reset(list, allocator, pipeline);
}

static void DrawQuad(ID3D12PipelineState *pipeline, D3D12_CPU_DESCRIPTOR_HANDLE rtv, UINT width, UINT height) {
  D3D12_VIEWPORT viewport = {0, 0, (float)width, (float)height, 0, 1};
  D3D12_RECT scissor = {0, 0, (LONG)width, (LONG)height};
  const float clear[4] = {0.1f, 0.1f, 0.3f, 1};
  ID3D12GraphicsCommandList_SetPipelineState(list, pipeline);
  ID3D12GraphicsCommandList_SetGraphicsRootSignature(list, root);
  /* The coloured quad reads no texture: it binds no table, which vkd3d 1.6 would refuse. */
  if (pipeline == textured) {
    ID3D12GraphicsCommandList_SetDescriptorHeaps(list, 1, &srv_heap);
    ID3D12GraphicsCommandList_SetGraphicsRootDescriptorTable(list, 0, GpuStart(srv_heap));
  }
  ID3D12GraphicsCommandList_RSSetViewports(list, 1, &viewport);
  ID3D12GraphicsCommandList_RSSetScissorRects(list, 1, &scissor);
  ID3D12GraphicsCommandList_OMSetRenderTargets(list, 1, &rtv, FALSE, NULL);
  ID3D12GraphicsCommandList_ClearRenderTargetView(list, rtv, clear, 0, NULL);
  ID3D12GraphicsCommandList_IASetPrimitiveTopology(list, D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
  ID3D12GraphicsCommandList_IASetVertexBuffers(list, 0, 1, &vertex_view);
  ID3D12GraphicsCommandList_DrawInstanced(list, 4, 1, 0, 0);
}

static D3D12_CPU_DESCRIPTOR_HANDLE Rtv(UINT index) {
  D3D12_CPU_DESCRIPTOR_HANDLE at = CpuStart(rtv_heap);
  at.ptr += (SIZE_T)index * rtv_step;
  return at;
}

static HRESULT Pipeline(CompileFn compile, ID3DBlob *vs, const char *entry, ID3D12PipelineState **out) {
  ID3DBlob *ps = NULL, *errors = NULL;
  HRESULT hr = compile(kShaders, sizeof kShaders - 1, "quad", NULL, NULL, entry, "ps_5_0", 0, 0, &ps, &errors);
  if (FAILED(hr)) return hr;
  D3D12_INPUT_ELEMENT_DESC layout[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0},
      {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0}};
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
  memset(&desc, 0, sizeof desc);
  desc.pRootSignature = root;
  desc.VS.pShaderBytecode = ID3D10Blob_GetBufferPointer(vs);
  desc.VS.BytecodeLength = ID3D10Blob_GetBufferSize(vs);
  desc.PS.pShaderBytecode = ID3D10Blob_GetBufferPointer(ps);
  desc.PS.BytecodeLength = ID3D10Blob_GetBufferSize(ps);
  desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  desc.SampleMask = UINT_MAX;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.InputLayout.pInputElementDescs = layout;
  desc.InputLayout.NumElements = 3;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 1;
  desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  hr = ID3D12Device_CreateGraphicsPipelineState(device, &desc, &IID_ID3D12PipelineState, (void **)out);
  ID3D10Blob_Release(ps);
  return hr;
}

/* The root signature, both pipelines, the quad's vertices and its texture, uploaded once. */
static int CreateScene(void) {
  HMODULE compiler_dll = LoadLibraryW(L"d3dcompiler_47.dll");
  CompileFn compile = compiler_dll ? (CompileFn)(void *)GetProcAddress(compiler_dll, "D3DCompile") : NULL;
  if (!compile) return Fail("loading D3DCompile", E_FAIL);

  D3D12_DESCRIPTOR_RANGE range = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  D3D12_ROOT_PARAMETER param;
  memset(&param, 0, sizeof param);
  param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  param.DescriptorTable.NumDescriptorRanges = 1;
  param.DescriptorTable.pDescriptorRanges = &range;
  param.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_STATIC_SAMPLER_DESC sampler;
  memset(&sampler, 0, sizeof sampler);
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MaxLOD = D3D12_FLOAT32_MAX;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  D3D12_ROOT_SIGNATURE_DESC root_desc = {1, &param, 1, &sampler,
                                         D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT};
  ID3DBlob *blob = NULL, *errors = NULL;
  HRESULT hr = D3D12SerializeRootSignature(&root_desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
  if (FAILED(hr)) return Fail("D3D12SerializeRootSignature", hr);
  hr = ID3D12Device_CreateRootSignature(device, 0, ID3D10Blob_GetBufferPointer(blob), ID3D10Blob_GetBufferSize(blob),
                                        &IID_ID3D12RootSignature, (void **)&root);
  if (FAILED(hr)) return Fail("CreateRootSignature", hr);

  ID3DBlob *vs = NULL;
  hr = compile(kShaders, sizeof kShaders - 1, "quad", NULL, NULL, "vs_main", "vs_5_0", 0, 0, &vs, &errors);
  if (FAILED(hr)) return Fail("D3DCompile(vs_main)", hr);
  if (FAILED(hr = Pipeline(compile, vs, "ps_textured", &textured))) return Fail("pipeline (textured)", hr);
  if (FAILED(hr = Pipeline(compile, vs, "ps_coloured", &coloured))) return Fail("pipeline (coloured)", hr);

  /* x, y, u, v, r, g, b, a: a centred quad, a strip of four. */
  const float quad[4][8] = {{-0.6f, -0.6f, 0, 1, 1, 0, 0, 1},
                            {-0.6f, 0.6f, 0, 0, 0, 1, 0, 1},
                            {0.6f, -0.6f, 1, 1, 0, 0, 1, 1},
                            {0.6f, 0.6f, 1, 0, 1, 1, 0, 1}};
  D3D12_HEAP_PROPERTIES upload_heap = Heap(D3D12_HEAP_TYPE_UPLOAD), default_heap = Heap(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC vertex_desc = Buffer(sizeof quad);
  hr = ID3D12Device_CreateCommittedResource(device, &upload_heap, D3D12_HEAP_FLAG_NONE, &vertex_desc,
                                            D3D12_RESOURCE_STATE_GENERIC_READ, NULL, &IID_ID3D12Resource,
                                            (void **)&vertices);
  if (FAILED(hr)) return Fail("CreateCommittedResource(vertices)", hr);
  void *mapped = NULL;
  if (FAILED(hr = ID3D12Resource_Map(vertices, 0, NULL, &mapped))) return Fail("Map(vertices)", hr);
  memcpy(mapped, quad, sizeof quad);
  ID3D12Resource_Unmap(vertices, 0, NULL);
  vertex_view.BufferLocation = ID3D12Resource_GetGPUVirtualAddress(vertices);
  vertex_view.SizeInBytes = sizeof quad;
  vertex_view.StrideInBytes = sizeof quad[0];

  D3D12_RESOURCE_DESC texture_desc = Texture(kTexSide, D3D12_RESOURCE_FLAG_NONE);
  hr = ID3D12Device_CreateCommittedResource(device, &default_heap, D3D12_HEAP_FLAG_NONE, &texture_desc,
                                            D3D12_RESOURCE_STATE_COPY_DEST, NULL, &IID_ID3D12Resource,
                                            (void **)&texture);
  if (FAILED(hr)) return Fail("CreateCommittedResource(texture)", hr);
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  UINT64 total = 0;
  ID3D12Device_GetCopyableFootprints(device, &texture_desc, 0, 1, 0, &footprint, NULL, NULL, &total);
  D3D12_RESOURCE_DESC staging_desc = Buffer(total);
  ID3D12Resource *staging = NULL;
  hr = ID3D12Device_CreateCommittedResource(device, &upload_heap, D3D12_HEAP_FLAG_NONE, &staging_desc,
                                            D3D12_RESOURCE_STATE_GENERIC_READ, NULL, &IID_ID3D12Resource,
                                            (void **)&staging);
  if (FAILED(hr)) return Fail("CreateCommittedResource(staging)", hr);
  if (FAILED(hr = ID3D12Resource_Map(staging, 0, NULL, &mapped))) return Fail("Map(staging)", hr);
  for (UINT y = 0; y < kTexSide; ++y) {
    UINT32 *row = (UINT32 *)((BYTE *)mapped + footprint.Offset + (UINT64)y * footprint.Footprint.RowPitch);
    /* An 8-texel checkerboard of orange and white, R in the lowest byte. */
    for (UINT x = 0; x < kTexSide; ++x) row[x] = ((x / 8 + y / 8) % 2) ? 0xFFFFFFFFu : 0xFF2080F0u;
  }
  ID3D12Resource_Unmap(staging, 0, NULL);
  if (FAILED(hr = Begin(NULL))) return Fail("Reset(upload)", hr);
  D3D12_TEXTURE_COPY_LOCATION dst = Location(texture, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX);
  D3D12_TEXTURE_COPY_LOCATION src = Location(staging, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT);
  src.PlacedFootprint = footprint;
  ID3D12GraphicsCommandList_CopyTextureRegion(list, &dst, 0, 0, 0, &src, NULL);
  Barrier(texture, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  if (FAILED(hr = Run())) return Fail("upload", hr);
  ID3D12Resource_Release(staging);

  D3D12_DESCRIPTOR_HEAP_DESC srv_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1,
                                         D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  hr = ID3D12Device_CreateDescriptorHeap(device, &srv_desc, &IID_ID3D12DescriptorHeap, (void **)&srv_heap);
  if (FAILED(hr)) return Fail("CreateDescriptorHeap(SRV)", hr);
  ID3D12Device_CreateShaderResourceView(device, texture, NULL, CpuStart(srv_heap));
  return 0;
}

/* Draws the textured quad into a small target of its own and reads its centre back: a checker
 * texel there means the runtime draws from the table; anything else picks the vertex colours. */
static int TexturedDraws(void) {
  D3D12_HEAP_PROPERTIES default_heap = Heap(D3D12_HEAP_TYPE_DEFAULT), readback_heap = Heap(D3D12_HEAP_TYPE_READBACK);
  D3D12_RESOURCE_DESC desc = Texture(kTestSide, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  ID3D12Resource *target = NULL, *readback = NULL;
  if (FAILED(ID3D12Device_CreateCommittedResource(device, &default_heap, D3D12_HEAP_FLAG_NONE, &desc,
                                                  D3D12_RESOURCE_STATE_RENDER_TARGET, NULL, &IID_ID3D12Resource,
                                                  (void **)&target)))
    return 0;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  UINT64 total = 0;
  ID3D12Device_GetCopyableFootprints(device, &desc, 0, 1, 0, &footprint, NULL, NULL, &total);
  D3D12_RESOURCE_DESC buffer = Buffer(total);
  int draws = 0;
  if (SUCCEEDED(ID3D12Device_CreateCommittedResource(device, &readback_heap, D3D12_HEAP_FLAG_NONE, &buffer,
                                                     D3D12_RESOURCE_STATE_COPY_DEST, NULL, &IID_ID3D12Resource,
                                                     (void **)&readback))) {
    ID3D12Device_CreateRenderTargetView(device, target, NULL, Rtv(kBuffers));
    if (SUCCEEDED(Begin(textured))) {
      DrawQuad(textured, Rtv(kBuffers), kTestSide, kTestSide);
      Barrier(target, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
      D3D12_TEXTURE_COPY_LOCATION src = Location(target, D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX);
      D3D12_TEXTURE_COPY_LOCATION dst = Location(readback, D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT);
      dst.PlacedFootprint = footprint;
      ID3D12GraphicsCommandList_CopyTextureRegion(list, &dst, 0, 0, 0, &src, NULL);
      void *mapped = NULL;
      if (SUCCEEDED(Run()) && SUCCEEDED(ID3D12Resource_Map(readback, 0, NULL, &mapped))) {
        UINT32 centre = *(UINT32 *)((BYTE *)mapped + footprint.Offset +
                                    (UINT64)(kTestSide / 2) * footprint.Footprint.RowPitch + (kTestSide / 2) * 4);
        draws = centre == 0xFFFFFFFFu || centre == 0xFF2080F0u;
        ID3D12Resource_Unmap(readback, 0, NULL);
      }
    }
    ID3D12Resource_Release(readback);
  }
  ID3D12Resource_Release(target);
  return draws;
}

/* One frame: drawn, run to its fence and presented. 0, or the exit code of a failed frame. */
static int Frame(ID3D12PipelineState *pipeline) {
  HRESULT hr;
  UINT index = IDXGISwapChain3_GetCurrentBackBufferIndex(chain);
  if (FAILED(hr = Begin(pipeline))) return Fail("Reset(frame)", hr) + 1;
  Barrier(targets[index], D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
  DrawQuad(pipeline, Rtv(index), kWidth, kHeight);
  Barrier(targets[index], D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
  if (FAILED(hr = Run())) return Fail("frame", hr) + 1;
  if (FAILED(hr = IDXGISwapChain3_Present(chain, 1, 0))) return Fail("Present", hr) + 1;
  InterlockedIncrement(&presents);
  return 0;
}

static DWORD WINAPI RenderThread(void *pipeline) {
  while (!InterlockedCompareExchange(&closed, 0, 0)) {
    int failed = Frame((ID3D12PipelineState *)pipeline);
    if (failed) return (DWORD)failed;
  }
  return 0;
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--render-thread") == 0) {
      render_thread = 1;
    } else {
      fprintf(stderr, "usage: quad [--render-thread]\n");
      return 1;
    }
  }
  WNDCLASSW wc;
  memset(&wc, 0, sizeof wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.hCursor = LoadCursor(NULL, IDC_ARROW);
  wc.lpszClassName = L"SabletintQuad";
  if (!RegisterClassW(&wc)) return Fail("RegisterClassW", HRESULT_FROM_WIN32(GetLastError()));
  RECT rect = {0, 0, kWidth, kHeight};
  AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
  HWND hwnd = CreateWindowW(L"SabletintQuad", L"Sabletint quad", WS_OVERLAPPEDWINDOW, 0, 0, rect.right - rect.left,
                            rect.bottom - rect.top, NULL, NULL, wc.hInstance, NULL);
  if (!hwnd) return Fail("CreateWindowW", HRESULT_FROM_WIN32(GetLastError()));
  ShowWindow(hwnd, SW_SHOW);

  IDXGIFactory4 *factory = NULL;
  HRESULT hr = CreateDXGIFactory1(&IID_IDXGIFactory4, (void **)&factory);
  if (FAILED(hr)) return Fail("CreateDXGIFactory1", hr);
  hr = D3D12CreateDevice(NULL, D3D_FEATURE_LEVEL_11_0, &IID_ID3D12Device, (void **)&device);
  if (FAILED(hr)) return Fail("D3D12CreateDevice", hr);
  D3D12_COMMAND_QUEUE_DESC queue_desc;
  memset(&queue_desc, 0, sizeof queue_desc);
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  if (FAILED(hr = ID3D12Device_CreateCommandQueue(device, &queue_desc, &IID_ID3D12CommandQueue, (void **)&queue)))
    return Fail("CreateCommandQueue", hr);
  hr = ID3D12Device_CreateCommandAllocator(device, D3D12_COMMAND_LIST_TYPE_DIRECT, &IID_ID3D12CommandAllocator,
                                           (void **)&allocator);
  if (FAILED(hr)) return Fail("CreateCommandAllocator", hr);
  hr = ID3D12Device_CreateCommandList(device, 0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, NULL,
                                      &IID_ID3D12GraphicsCommandList, (void **)&list);
  if (FAILED(hr)) return Fail("CreateCommandList", hr);
  ID3D12GraphicsCommandList_Close(list);
  if (FAILED(hr = ID3D12Device_CreateFence(device, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&fence)))
    return Fail("CreateFence", hr);
  fence_event = CreateEventW(NULL, FALSE, FALSE, NULL);

  DXGI_SWAP_CHAIN_DESC1 chain_desc;
  memset(&chain_desc, 0, sizeof chain_desc);
  chain_desc.Width = kWidth;
  chain_desc.Height = kHeight;
  chain_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  chain_desc.SampleDesc.Count = 1;
  chain_desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  chain_desc.BufferCount = kBuffers;
  chain_desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  IDXGISwapChain1 *chain1 = NULL;
  hr = IDXGIFactory4_CreateSwapChainForHwnd(factory, (IUnknown *)queue, hwnd, &chain_desc, NULL, NULL, &chain1);
  if (FAILED(hr)) return Fail("CreateSwapChainForHwnd", hr);
  if (FAILED(hr = IDXGISwapChain1_QueryInterface(chain1, &IID_IDXGISwapChain3, (void **)&chain)))
    return Fail("QueryInterface(IDXGISwapChain3)", hr);
  IDXGISwapChain1_Release(chain1);

  D3D12_DESCRIPTOR_HEAP_DESC rtv_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kBuffers + 1, D3D12_DESCRIPTOR_HEAP_FLAG_NONE,
                                         0};
  hr = ID3D12Device_CreateDescriptorHeap(device, &rtv_desc, &IID_ID3D12DescriptorHeap, (void **)&rtv_heap);
  if (FAILED(hr)) return Fail("CreateDescriptorHeap(RTV)", hr);
  rtv_step = ID3D12Device_GetDescriptorHandleIncrementSize(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  for (UINT i = 0; i < kBuffers; ++i) {
    if (FAILED(hr = IDXGISwapChain3_GetBuffer(chain, i, &IID_ID3D12Resource, (void **)&targets[i])))
      return Fail("GetBuffer", hr);
    ID3D12Device_CreateRenderTargetView(device, targets[i], NULL, Rtv(i));
  }
  if (CreateScene()) return 1;
  ID3D12PipelineState *pipeline = TexturedDraws() ? textured : coloured;
  fprintf(stderr, "quad: drawing the %s quad\n", pipeline == textured ? "textured" : "vertex-coloured");

  if (render_thread) {
    HANDLE thread = CreateThread(NULL, 0, RenderThread, pipeline, 0, NULL);
    if (!thread) return Fail("CreateThread", HRESULT_FROM_WIN32(GetLastError()));
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    /* WM_CLOSE came; a render thread that failed a frame left before it, with the exit code. */
    InterlockedExchange(&closed, 1);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    if (code) return (int)code;
  } else {
    while (!closed) {
      MSG msg;
      while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (closed) break;
      int failed = Frame(pipeline);
      if (failed) return failed;
    }
  }
  /* Nothing in flight: every frame waited for its fence. */
  for (UINT i = 0; i < kBuffers; ++i) ID3D12Resource_Release(targets[i]);
  IDXGISwapChain3_Release(chain);
  IDXGIFactory4_Release(factory);
  ID3D12Device_Release(device);
  DestroyWindow(hwnd);
  return 0;
}
