/*
 * Draws frames of 800 by 600 pixels with one full-window triangle, whose pixel shader lays the
 * portrait and the text panel over a background colour. Init comes first and sets ready_ at its
 * very end, and Draw refuses to work before that. The swap chain decides the route: with one, Draw
 * fills the current back buffer and presents it, and without one it fills the renderer's own
 * target. DrawFrameInto and PresentBackground share one allocator and one command list, which
 * works because both wait for the GPU before they return. Methods that return a string report
 * success as an empty one.
 */
#include "standin/frame.h"

#include <d3dcompiler.h>

#include <cstdio>
#include <cstring>

namespace {

// Compiled when the stand-in starts, with the D3DCompile of the system's d3dcompiler_47 (Windows
// ships it; so does Wine, on vkd3d's HLSL compiler): no build tool of its own, no binary blob.
// Shader model 5.0, which every D3D12 runtime takes, written in the
// plain subset of HLSL that Wine 8's compiler handles (no ternary operator, no mixed-type operands).
const char kShaders[] = R"(
cbuffer Frame : register(b0) { uint4 frame; };
Texture2D<float4> portrait : register(t0);
Texture2D<float4> panel : register(t1);

float4 vs_main(uint id : SV_VertexID) : SV_Position {
  float x = (float)((id * 2) & 2);
  float y = (float)(id & 2);
  return float4(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);
}

float4 ps_main(float4 position : SV_Position) : SV_Target {
  int px = (int)position.x;
  int py = (int)position.y;
  int qx = px - VIEW_LEFT;
  int qy = py - VIEW_TOP;
  int side = (int)frame.x;
  float4 result = float4(24.0 / 255.0, 26.0 / 255.0, 32.0 / 255.0, 1.0);
  int inside = (side > 0) * (qx >= 0) * (qy >= 0) * (qx < VIEW) * (qy < VIEW);
  if (inside > 0) {
    // Nearest texel by integer arithmetic, so a test can name each pixel's texel exactly.
    int3 texel = int3(qx * side / VIEW, qy * side / VIEW, 0);
    float4 c = portrait.Load(texel);
    int odd = (qx / 16 + qy / 16) % 2;
    float checker = (48.0 + 32.0 * (float)odd) / 255.0;
    float4 under = float4(checker, checker, checker, 1.0);
    result = under + (c - under) * c.w;
    result.w = 1.0;
  }
  if (px >= PANEL_LEFT) {
    float4 text = panel.Load(int3(px - PANEL_LEFT, py, 0));
    result = result + (text - result) * text.w;
    result.w = 1.0;
  }
  return result;
}
)";

// Hands the layout constants to the HLSL as macros, so shader and C++ cannot disagree about where
// things lie: VIEW_LEFT 24, VIEW_TOP 44, VIEW 512 and PANEL_LEFT 24 + 512 + 20 = 556.
std::string Compile(const char* entry, const char* target, ComPtr<ID3DBlob>* code) {
  // The macros below hold bare pointers into these strings, so the strings have to live until
  // D3DCompile returns.
  const std::string view_left = std::to_string(FrameRenderer::kViewLeft),
                    view_top = std::to_string(FrameRenderer::kViewTop), view = std::to_string(FrameRenderer::kView),
                    panel = std::to_string(FrameRenderer::kPanelLeft);
  const D3D_SHADER_MACRO macros[] = {{"VIEW_LEFT", view_left.c_str()},
                                     {"VIEW_TOP", view_top.c_str()},
                                     {"VIEW", view.c_str()},
                                     {"PANEL_LEFT", panel.c_str()},
                                     {nullptr, nullptr}};
  ComPtr<ID3DBlob> errors;
  // The size leaves out the literal's closing zero byte, which is not HLSL source.
  HRESULT hr = D3DCompile(kShaders, sizeof kShaders - 1, "standin", macros, nullptr, entry, target, 0, 0,
                          code->GetAddressOf(), errors.GetAddressOf());
  if (FAILED(hr)) {
    std::string text = std::string("D3DCompile(") + entry + ") failed " + HexResult(hr);
    // The error blob can be null when the compiler fails without a message; the HRESULT is then
    // all there is to report.
    if (errors)
      text += ": " + std::string(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
    return text;
  }
  return "";
}

}  // namespace

// The order of the root parameters is a contract with DrawFrameInto, which sets them by index: 0
// is the portrait's table, 1 the panel's, 2 the constants.
std::string FrameRenderer::CreatePipeline() {
  ID3D12Device* device = gpu_->device();
  // Root parameters: a table at the frame's region whose 7th descriptor is the portrait (t0), the
  // panel (t1), the portrait's side (b0).
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[0].NumDescriptors = 1;
  ranges[0].BaseShaderRegister = 0;
  // The table is bound at the region's first descriptor and this offset picks the portrait: a
  // region at slot 16 makes t0 read slot 22.
  ranges[0].OffsetInDescriptorsFromTableStart = kPortraitInRegion;
  // Takes over the type and the count; only the register and the offset differ for the panel,
  // whose table is bound right at its descriptor.
  ranges[1] = ranges[0];
  ranges[1].BaseShaderRegister = 1;
  ranges[1].OffsetInDescriptorsFromTableStart = 0;
  D3D12_ROOT_PARAMETER params[3] = {};
  for (int i = 0; i < 2; ++i) {
    params[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[i].DescriptorTable.NumDescriptorRanges = 1;
    params[i].DescriptorTable.pDescriptorRanges = &ranges[i];
    params[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  }
  params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  params[2].Constants.ShaderRegister = 0;
  // Matches the shader's uint4. Of the four values the shader reads only frame.x, the one that
  // DrawFrameInto sets.
  params[2].Constants.Num32BitValues = 4;
  params[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  // No input layout flag is needed, as the vertex shader makes its corners from SV_VertexID and no
  // vertex buffer is bound.
  D3D12_ROOT_SIGNATURE_DESC root = {};
  root.NumParameters = 3;
  root.pParameters = params;
  ComPtr<ID3DBlob> serialized, errors;
  HRESULT hr = gpu_->SerializeRootSignature(&root, &serialized, &errors);
  if (FAILED(hr)) return Failed("D3D12SerializeRootSignature", hr);
  hr = device->CreateRootSignature(0, serialized->GetBufferPointer(), serialized->GetBufferSize(),
                                   IID_PPV_ARGS(&root_signature_));
  if (FAILED(hr)) return Failed("CreateRootSignature", hr);

  ComPtr<ID3DBlob> vs, ps;
  std::string error = Compile("vs_main", "vs_5_0", &vs);
  if (error.empty()) error = Compile("ps_main", "ps_5_0", &ps);
  if (!error.empty()) return error;

  // The zeroed description leaves blending and depth testing off: ps_main does the blending itself
  // and writes opaque pixels.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature_.Get();
  desc.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  desc.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  // A mask of zero would switch off every sample, and nothing would be drawn.
  desc.SampleMask = UINT_MAX;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  // Without culling, the winding of the one triangle does not matter.
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.NumRenderTargets = 1;
  // Has to agree with the format of both kinds of target, the swap chain's buffers and
  // probe_target_.
  desc.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  hr = device->CreateGraphicsPipelineState(&desc, IID_PPV_ARGS(&pipeline_));
  if (FAILED(hr)) return Failed("CreateGraphicsPipelineState", hr);
  return "";
}

// Keeps `gpu` and `visible_heap` as plain pointers, so both must outlive the renderer's use of
// them. The target heap and the command list are made first, because PresentBackground can run on
// those even when a later step here fails.
std::string FrameRenderer::Init(Gpu* gpu, ID3D12DescriptorHeap* visible_heap, UINT panel_slot) {
  gpu_ = gpu;
  visible_heap_ = visible_heap;
  panel_slot_ = panel_slot;
  ID3D12Device* device = gpu->device();
  if (!device || !gpu->factory()) return "no device";

  D3D12_DESCRIPTOR_HEAP_DESC rtv = {};
  rtv.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
  // Indices 0 and 1 belong to the swap chain's buffers, index 2 (kBuffers) to the renderer's own
  // target.
  rtv.NumDescriptors = kBuffers + 1;
  HRESULT hr = device->CreateDescriptorHeap(&rtv, IID_PPV_ARGS(&rtv_heap_));
  if (FAILED(hr)) return Failed("CreateDescriptorHeap(RTV)", hr);
  hr = device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator_));
  if (FAILED(hr)) return Failed("CreateCommandAllocator(frame)", hr);
  hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_.Get(), nullptr, IID_PPV_ARGS(&list_));
  if (FAILED(hr)) return Failed("CreateCommandList(frame)", hr);
  // A new command list is open for recording, while the Reset at the start of each frame demands a
  // closed one.
  list_->Close();

  // Made before the module is loaded, like the rest of the start-up resources.
  D3D12_HEAP_PROPERTIES props = HeapProperties(D3D12_HEAP_TYPE_DEFAULT);
  D3D12_RESOURCE_DESC panel = Texture2DDesc(kPanelWidth, kClientHeight, 1, DXGI_FORMAT_B8G8R8A8_UNORM);
  // The starting state must be the one UploadPanel names for a panel that has not been filled yet.
  hr = device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &panel, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                       IID_PPV_ARGS(&panel_));
  if (FAILED(hr)) return Failed("CreateCommittedResource(panel)", hr);
  D3D12_CPU_DESCRIPTOR_HANDLE at = visible_heap_->GetCPUDescriptorHandleForHeapStart();
  // Descriptors are addressed in bytes: with an increment of 32, slot 10 lies 320 bytes after the
  // heap's start.
  at.ptr += SIZE_T(panel_slot_) * gpu->srv_increment();
  device->CreateShaderResourceView(panel_.Get(), nullptr, at);
  D3D12_RESOURCE_DESC probe = Texture2DDesc(kClientWidth, kClientHeight, 1, DXGI_FORMAT_R8G8B8A8_UNORM,
                                            D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  hr = device->CreateCommittedResource(&props, D3D12_HEAP_FLAG_NONE, &probe, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                       IID_PPV_ARGS(&probe_target_));
  if (FAILED(hr)) return Failed("CreateCommittedResource(test frame)", hr);
  D3D12_CPU_DESCRIPTOR_HANDLE probe_rtv = rtv_heap_->GetCPUDescriptorHandleForHeapStart();
  probe_rtv.ptr += SIZE_T(kBuffers) * device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  device->CreateRenderTargetView(probe_target_.Get(), nullptr, probe_rtv);
  UINT64 bytes = 0;
  // The size includes row padding: 800 * 4 = 3200 bytes a row are padded to 3328, the next
  // multiple of 256. The same buffer serves captures of the swap chain, whose buffers have this
  // size and format too.
  device->GetCopyableFootprints(&probe, 0, 1, 0, nullptr, nullptr, nullptr, &bytes);
  D3D12_HEAP_PROPERTIES readback = HeapProperties(D3D12_HEAP_TYPE_READBACK);
  D3D12_RESOURCE_DESC buffer = BufferDesc(bytes);
  hr = device->CreateCommittedResource(&readback, D3D12_HEAP_FLAG_NONE, &buffer, D3D12_RESOURCE_STATE_COPY_DEST,
                                       nullptr, IID_PPV_ARGS(&readback_));
  if (FAILED(hr)) return Failed("CreateCommittedResource(frame readback)", hr);
  std::string error = CreatePipeline();
  if (!error.empty()) return error;

  // The test frame: a panel covered all over must show where the panel is drawn.
  error = UploadPanel(std::vector<uint8_t>(size_t(kPanelWidth) * kClientHeight, 255));
  if (!error.empty()) return error;
  FramePixels test;
  // Side 0 leaves the portrait out, so the outcome rests on the panel's descriptor table alone.
  error = DrawFrameInto(probe_target_.Get(), D3D12_RESOURCE_STATE_COMMON, kBuffers, 0, 0, &test);
  if (!error.empty()) return error;
  // Looks at row 300, column 556 + 10 = 566, which is index 240566. Full coverage must give the
  // text colour there, 230 or 0xE6 in each channel; a panel read as transparent would leave the
  // background, 0x181A20. The mask drops alpha.
  uint32_t seen = test.pixels.empty() ? 0 : test.pixels[size_t(kClientHeight / 2) * test.width + kPanelLeft + 10];
  if ((seen & 0xFFFFFF) != 0xE6E6E6) {
    char text[160];
    snprintf(text, sizeof text,
             "this runtime does not draw from descriptor tables in the shader-visible heap (test frame 0x%06X)",
             seen & 0xFFFFFF);
    return text;
  }
  error = SetPanel({});
  if (!error.empty()) return error;
  // Set only after the pipeline and the test frame have passed; until then Draw answers "no
  // pipeline".
  ready_ = true;
  return "";
}

// CreateSwapChain can fail after swap_chain_ is already set, for instance in GetBuffer, and a set
// swap_chain_ is what Draw and presents() go by.
std::string FrameRenderer::StartPresenting(HWND hwnd) {
  std::string error = CreateSwapChain(hwnd);
  // Frames go on into the stand-in's own target when the swap chain could not be made whole.
  if (!error.empty()) StopPresenting();
  return error;
}

// The buffers are let go before the chain, since references to them can keep it alive, and a
// window takes only one flip-model swap chain at a time. With no chain this does nothing.
void FrameRenderer::StopPresenting() {
  // Every frame waits for its commands, so no buffer is in use here.
  for (ComPtr<ID3D12Resource>& target : targets_) target.Reset();
  swap_chain_.Reset();
}

std::string FrameRenderer::CreateSwapChain(HWND hwnd) {
  // The background frames need only the target heap and the command list of Init's first steps.
  if (!rtv_heap_.Get() || !list_.Get()) return "no frame resources";
  ID3D12Device* device = gpu_->device();
  DXGI_SWAP_CHAIN_DESC1 chain = {};
  chain.Width = kClientWidth;
  chain.Height = kClientHeight;
  chain.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  chain.SampleDesc.Count = 1;
  chain.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  chain.BufferCount = kBuffers;
  // D3D12 accepts only the flip-model effects, and these need at least two buffers.
  chain.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  ComPtr<IDXGISwapChain1> chain1;
  // For D3D12 the first argument is the command queue, not the device.
  HRESULT hr = gpu_->factory()->CreateSwapChainForHwnd(gpu_->queue(), hwnd, &chain, nullptr, nullptr, &chain1);
  if (FAILED(hr)) return Failed("CreateSwapChainForHwnd", hr);
  // The newer interface is needed for GetCurrentBackBufferIndex, which tells Draw and
  // PresentBackground which buffer is next.
  hr = chain1.As(&swap_chain_);
  if (FAILED(hr)) return Failed("QueryInterface(IDXGISwapChain3)", hr);
  UINT rtv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  for (UINT i = 0; i < kBuffers; ++i) {
    hr = swap_chain_->GetBuffer(i, IID_PPV_ARGS(&targets_[i]));
    if (FAILED(hr)) return Failed("GetBuffer", hr);
    D3D12_CPU_DESCRIPTOR_HANDLE target = rtv_heap_->GetCPUDescriptorHandleForHeapStart();
    // View i belongs to buffer i, so the back buffer's index also serves as the index of its
    // render target view.
    target.ptr += SIZE_T(i) * rtv_increment;
    device->CreateRenderTargetView(targets_[i].Get(), nullptr, target);
  }
  return "";
}

// GDI draws the lines into a bitmap in memory, one channel of it becomes a coverage byte per
// pixel, and UploadPanel turns those bytes into the texture.
std::string FrameRenderer::SetPanel(const std::vector<std::string>& lines) {
  if (!panel_) return "no panel";
  if (panel_filled_ && lines == panel_lines_) return "";
  panel_lines_ = lines;
  // White text on black; its red channel is the text's coverage.
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kPanelWidth;
  // A negative height asks for top-down rows, the order in which the texture is filled.
  info.bmiHeader.biHeight = -kClientHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    DeleteDC(dc);
    return "CreateDIBSection failed";
  }
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  memset(bits, 0, size_t(kPanelWidth) * kClientHeight * 4);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  HFONT font = CreateFontW(22, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Arial");
  HGDIOBJ old_font = SelectObject(dc, font);
  // Lines start at rows 44, 74, 104 and so on. The 19th starts at 584 and is the last to begin
  // inside the 600 rows; GDI clips the rest.
  int y = kViewTop;
  for (const std::string& line : lines) {
    // An empty line draws nothing but still takes up its 30 rows.
    TextOutA(dc, 0, y, line.c_str(), static_cast<int>(line.size()));
    y += 30;
  }
  // GDI may batch its drawing, so it has to be flushed before the bitmap's memory is read
  // directly.
  GdiFlush();
  std::vector<uint8_t> coverage(size_t(kPanelWidth) * kClientHeight);
  const uint8_t* src = static_cast<const uint8_t*>(bits);
  // Pixels lie as blue, green, red, unused, which puts red at byte 2. Smoothed edges give values
  // between 0 and 255.
  for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = src[i * 4 + 2];
  // The old objects are selected back first, because GDI objects must not be deleted while a
  // device context holds them.
  SelectObject(dc, old_font);
  DeleteObject(font);
  SelectObject(dc, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return UploadPanel(coverage);
}

// Expects one byte for each panel pixel, 244 * 600 = 146400 of them, in top-down rows; the loop
// writes four bytes for each entry.
std::string FrameRenderer::UploadPanel(const std::vector<uint8_t>& coverage) {
  PackedMip mip;
  mip.row_bytes = kPanelWidth * 4;
  mip.rows = kClientHeight;
  mip.bytes.resize(size_t(mip.row_bytes) * mip.rows);
  for (size_t i = 0; i < coverage.size(); ++i) {
    // Light grey text, as the window always showed.
    mip.bytes[i * 4 + 0] = mip.bytes[i * 4 + 1] = mip.bytes[i * 4 + 2] = 230;
    // Coverage becomes alpha and the colour stays constant, so the shader blends by it: 128 over a
    // background channel of 24 gives 24 + 206 * 128 / 255, about 127.
    mip.bytes[i * 4 + 3] = coverage[i];
  }
  // The panel rests in PIXEL_SHADER_RESOURCE between uploads.
  D3D12_RESOURCE_STATES state =
      panel_filled_ ? D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE : D3D12_RESOURCE_STATE_COPY_DEST;
  panel_filled_ = true;
  return gpu_->Upload(panel_.Get(), {mip}, state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
}

// A capture is taken while the frame is drawn, ahead of Present, since a discarding swap chain
// does not keep a buffer's contents afterwards. A frame that failed is not presented.
std::string FrameRenderer::Draw(UINT first_slot, uint32_t side, FramePixels* capture) {
  if (!ready_) return "no pipeline";
  if (!swap_chain_)
    return DrawFrameInto(probe_target_.Get(), D3D12_RESOURCE_STATE_COMMON, kBuffers, first_slot, side, capture);
  UINT index = swap_chain_->GetCurrentBackBufferIndex();
  std::string error =
      DrawFrameInto(targets_[index].Get(), D3D12_RESOURCE_STATE_PRESENT, index, first_slot, side, capture);
  if (!error.empty()) return error;
  return Present();
}

// Needs a swap chain, which both callers check for. Success codes other than S_OK, such as the one
// for a covered window, count as presents too.
std::string FrameRenderer::Present() {
  HRESULT hr = swap_chain_->Present(kSyncInterval, 0);
  if (FAILED(hr)) return Failed("Present", hr);
  ++present_count_;
  return "";
}

// Clears the buffer instead of drawing, so it needs no pipeline, root signature or panel and works
// where Init stopped after its first steps.
std::string FrameRenderer::PresentBackground() {
  if (!swap_chain_) return "no swap chain";
  UINT index = swap_chain_->GetCurrentBackBufferIndex();
  // An allocator may be reset only when the GPU has finished with its commands, which is why each
  // use of it ends in ExecuteAndWait.
  HRESULT hr = allocator_->Reset();
  if (FAILED(hr)) return Failed("CommandAllocator::Reset(frame)", hr);
  hr = list_->Reset(allocator_.Get(), nullptr);
  if (FAILED(hr)) return Failed("CommandList::Reset(frame)", hr);
  ID3D12Resource* target = targets_[index].Get();
  D3D12_RESOURCE_BARRIER to_target =
      TransitionBarrier(target, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_RENDER_TARGET);
  list_->ResourceBarrier(1, &to_target);
  D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap_->GetCPUDescriptorHandleForHeapStart();
  rtv.ptr += SIZE_T(index) * gpu_->device()->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  // The same colour that ps_main starts from; the two must be changed together.
  const float background[4] = {24 / 255.f, 26 / 255.f, 32 / 255.f, 1};
  list_->ClearRenderTargetView(rtv, background, 0, nullptr);
  D3D12_RESOURCE_BARRIER to_present =
      TransitionBarrier(target, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_PRESENT);
  list_->ResourceBarrier(1, &to_present);
  std::string error = gpu_->ExecuteAndWait(list_.Get());
  return error.empty() ? Present() : error;
}

// `target` must really be in `rest` on entry, and `rtv_index` must name the view made for that
// same target.
std::string FrameRenderer::DrawFrameInto(ID3D12Resource* target, D3D12_RESOURCE_STATES rest, UINT rtv_index,
                                         UINT first_slot, uint32_t side, FramePixels* capture) {
  HRESULT hr = allocator_->Reset();
  if (FAILED(hr)) return Failed("CommandAllocator::Reset(frame)", hr);
  hr = list_->Reset(allocator_.Get(), pipeline_.Get());
  if (FAILED(hr)) return Failed("CommandList::Reset(frame)", hr);
  D3D12_RESOURCE_BARRIER to_target = TransitionBarrier(target, rest, D3D12_RESOURCE_STATE_RENDER_TARGET);
  list_->ResourceBarrier(1, &to_target);
  D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap_->GetCPUDescriptorHandleForHeapStart();
  rtv.ptr += SIZE_T(rtv_index) * gpu_->device()->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  list_->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
  D3D12_VIEWPORT viewport = {0, 0, float(kClientWidth), float(kClientHeight), 0, 1};
  // D3D12 has no usable default scissor rectangle: left unset, it would clip the whole frame away.
  D3D12_RECT scissor = {0, 0, kClientWidth, kClientHeight};
  list_->RSSetViewports(1, &viewport);
  list_->RSSetScissorRects(1, &scissor);
  ID3D12DescriptorHeap* heaps[] = {visible_heap_};
  // The heap is bound before the tables, whose GPU handles have to point into the bound heap.
  list_->SetDescriptorHeaps(1, heaps);
  list_->SetGraphicsRootSignature(root_signature_.Get());
  D3D12_GPU_DESCRIPTOR_HANDLE table = visible_heap_->GetGPUDescriptorHandleForHeapStart();
  D3D12_GPU_DESCRIPTOR_HANDLE panel = table;
  table.ptr += UINT64(first_slot) * gpu_->srv_increment();
  panel.ptr += UINT64(panel_slot_) * gpu_->srv_increment();
  list_->SetGraphicsRootDescriptorTable(0, table);
  list_->SetGraphicsRootDescriptorTable(1, panel);
  // The shader scales by this: with side 256, view column 511 reads texel 511 * 256 / 512 = 255.
  // Side 0 fails its `side > 0` test, so the background stays.
  list_->SetGraphicsRoot32BitConstant(2, side, 0);
  list_->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  // vs_main turns ids 0, 1 and 2 into (-1, 1), (3, 1) and (-1, -3): one triangle that covers the
  // whole viewport, with its excess clipped.
  list_->DrawInstanced(3, 1, 0, 0);

  D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout = {};
  UINT rows = 0;
  UINT64 row_bytes = 0, total = 0;
  // Follows the target's current state, so that the last barrier names the right one with or
  // without a capture.
  D3D12_RESOURCE_STATES drawn = D3D12_RESOURCE_STATE_RENDER_TARGET;
  if (capture) {
    D3D12_RESOURCE_BARRIER to_copy = TransitionBarrier(target, drawn, D3D12_RESOURCE_STATE_COPY_SOURCE);
    list_->ResourceBarrier(1, &to_copy);
    drawn = D3D12_RESOURCE_STATE_COPY_SOURCE;
    D3D12_RESOURCE_DESC desc = target->GetDesc();
    gpu_->device()->GetCopyableFootprints(&desc, 0, 1, 0, &layout, &rows, &row_bytes, &total);
    RecordCopyToBuffer(list_.Get(), target, 0, readback_.Get(), layout);
  }
  D3D12_RESOURCE_BARRIER to_rest = TransitionBarrier(target, drawn, rest);
  list_->ResourceBarrier(1, &to_rest);
  std::string error = gpu_->ExecuteAndWait(list_.Get());
  if (!error.empty() || !capture) return error;

  uint8_t* mapped = nullptr;
  D3D12_RANGE read = {0, static_cast<SIZE_T>(total)};
  hr = readback_->Map(0, &read, reinterpret_cast<void**>(&mapped));
  if (FAILED(hr)) return Failed("Map(frame readback)", hr);
  capture->width = layout.Footprint.Width;
  capture->height = rows;
  capture->pixels.resize(size_t(capture->width) * capture->height);
  for (UINT y = 0; y < rows; ++y) {
    // Rows in the buffer lie RowPitch apart, not width * 4: row 1 starts at byte 3328, not 3200.
    const uint8_t* row = mapped + layout.Offset + uint64_t(y) * layout.Footprint.RowPitch;
    for (UINT x = 0; x < capture->width; ++x) {
      const uint8_t* p = row + x * 4;  // R, G, B, A
      // Reorders the bytes: the background's 24, 26, 32, 255 becomes 0xFF181A20.
      capture->pixels[size_t(y) * capture->width + x] =
          uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
  }
  // The empty range says that the CPU changed nothing in the buffer.
  D3D12_RANGE nothing_written = {0, 0};
  readback_->Unmap(0, &nothing_written);
  return "";
}
