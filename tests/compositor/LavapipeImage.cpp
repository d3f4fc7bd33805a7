/*
 * Makes images on Mesa's software Vulkan device whose memory can be handed to GL as an opaque
 * descriptor. Opening sets up the instance, device, queue and command pool; each image is then
 * created, filled through a staging buffer and exported with the allocation size and device UUID
 * an importer needs. The object owns the Vulkan side, images included, until it is destroyed,
 * while an exported descriptor belongs to the caller.
 */
#include "LavapipeImage.h"

#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>

namespace tavrin::compositor_test {

// Handles start null so that the destructor can tell how far opening got and release just that
// much.
struct Lavapipe::Objects {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  std::array<uint8_t, 16> uuid{};
  std::vector<std::pair<VkImage, VkDeviceMemory>> images;
};

namespace {

// Picks the first type whose bit is set in the allowed mask and that has all the wanted flags.
// With a mask of 0b110, type 0 is passed over and type 2 is chosen if type 1 lacks a flag.
std::optional<uint32_t> memoryType(VkPhysicalDevice physical, uint32_t allowed, VkMemoryPropertyFlags wanted) {
  VkPhysicalDeviceMemoryProperties properties;
  vkGetPhysicalDeviceMemoryProperties(physical, &properties);
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Lavapipe> Lavapipe::open(std::string& error) {
  // Only Mesa's software device: the one whose memory llvmpipe's GL can import.
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  // From here an early return destroys this object, which releases whatever has been created so
  // far. The driver variable is set before the instance is created because the Vulkan loader reads
  // it then, and it stays set for the whole process.
  Lavapipe out;
  out.objects_ = new Objects;
  Objects& o = *out.objects_;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "tavrin-test", 1, nullptr, 0, VK_API_VERSION_1_1};
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  if (vkCreateInstance(&instanceInfo, nullptr, &o.instance) != VK_SUCCESS) {
    error = "no Vulkan instance";
    return std::nullopt;
  }
  // Asks for at most one device. If there are more, Vulkan answers VK_INCOMPLETE, which is
  // positive, so only negative results count as failure.
  uint32_t count = 1;
  if (vkEnumeratePhysicalDevices(o.instance, &count, &o.physical) < 0 || count == 0) {
    error = "no Vulkan device";
    return std::nullopt;
  }
  // Chained into the properties query so that the driver fills in the device UUID, which tells an
  // importer whether its GL runs on the same device.
  VkPhysicalDeviceIDProperties ids{};
  ids.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &ids, {}};
  vkGetPhysicalDeviceProperties2(o.physical, &properties);
  std::memcpy(o.uuid.data(), ids.deviceUUID, 16);
  const float priority = 1;
  // One queue from family 0; the queue lookup and the command pool below use family 0 too, and the
  // three must agree.
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &priority};
  const char* extensions[] = {"VK_KHR_external_memory_fd"};
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queueInfo, 0, nullptr, 1,
                                extensions, nullptr};
  if (vkCreateDevice(o.physical, &deviceInfo, nullptr, &o.device) != VK_SUCCESS) {
    error = "no Vulkan device with VK_KHR_external_memory_fd";
    return std::nullopt;
  }
  vkGetDeviceQueue(o.device, 0, 0, &o.queue);
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, 0};
  vkCreateCommandPool(o.device, &poolInfo, nullptr, &o.pool);
  return out;
}

// The source is left null, so its destructor does nothing and the Vulkan objects keep a single
// owner.
Lavapipe::Lavapipe(Lavapipe&& other) noexcept : objects_(other.objects_) { other.objects_ = nullptr; }

Lavapipe::~Lavapipe() {
  if (!objects_) return;
  Objects& o = *objects_;
  if (o.device) {
    // The device must be idle before its objects go. Children are then destroyed before parents:
    // images and their memory, the pool, the device and at last the instance.
    vkDeviceWaitIdle(o.device);
    for (auto [image, memory] : o.images) {
      vkDestroyImage(o.device, image, nullptr);
      vkFreeMemory(o.device, memory, nullptr);
    }
    if (o.pool) vkDestroyCommandPool(o.device, o.pool, nullptr);
    vkDestroyDevice(o.device, nullptr);
  }
  if (o.instance) vkDestroyInstance(o.instance, nullptr);
  delete objects_;
}

// The pixels are tightly packed RGBA with 4 bytes each, and must cover the whole image: 4 by 2
// needs 32 bytes. An empty vector is not allowed, as Vulkan buffers cannot have size 0.
std::optional<OpaqueImage> Lavapipe::image(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                                           std::string& error) {
  Objects& o = *objects_;
  // Exporting has to be announced twice with the same handle type, here for the image and below
  // for its memory.
  VkExternalMemoryImageCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, nullptr,
                                           VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
  VkImageCreateInfo imageInfo{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, &external, 0, VK_IMAGE_TYPE_2D,
                              VK_FORMAT_R8G8B8A8_UNORM, {width, height, 1}, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                              VK_IMAGE_TILING_OPTIMAL,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                              VK_SHARING_MODE_EXCLUSIVE, 0, nullptr, VK_IMAGE_LAYOUT_UNDEFINED};
  VkImage image;
  if (vkCreateImage(o.device, &imageInfo, nullptr, &image) != VK_SUCCESS) {
    error = "no exportable image";
    return std::nullopt;
  }
  VkMemoryRequirements needs;
  vkGetImageMemoryRequirements(o.device, image, &needs);
  VkExportMemoryAllocateInfo exportInfo{VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO, nullptr,
                                        VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
  const auto deviceType = memoryType(o.physical, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &exportInfo, needs.size, deviceType.value_or(0)};
  VkDeviceMemory memory;
  if (vkAllocateMemory(o.device, &allocation, nullptr, &memory) != VK_SUCCESS) {
    // The image is not yet in the owned list, so it has to be destroyed by hand here.
    vkDestroyImage(o.device, image, nullptr);
    error = "no exportable memory";
    return std::nullopt;
  }
  vkBindImageMemory(o.device, image, memory, 0);
  // From this point the destructor releases both, so the later failure path needs no cleanup of
  // its own.
  o.images.emplace_back(image, memory);

  // The pixels go in through a host-visible buffer and a copy on the device.
  VkBufferCreateInfo bufferInfo{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, pixels.size(),
                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
  VkBuffer staging;
  vkCreateBuffer(o.device, &bufferInfo, nullptr, &staging);
  VkMemoryRequirements stagingNeeds;
  vkGetBufferMemoryRequirements(o.device, staging, &stagingNeeds);
  // Host-coherent memory makes the copied bytes visible to the device without an explicit flush.
  const auto hostType = memoryType(o.physical, stagingNeeds.memoryTypeBits,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkMemoryAllocateInfo stagingAllocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, stagingNeeds.size,
                                         hostType.value_or(0)};
  VkDeviceMemory stagingMemory;
  vkAllocateMemory(o.device, &stagingAllocation, nullptr, &stagingMemory);
  vkBindBufferMemory(o.device, staging, stagingMemory, 0);
  void* mapped = nullptr;
  vkMapMemory(o.device, stagingMemory, 0, pixels.size(), 0, &mapped);
  std::memcpy(mapped, pixels.data(), pixels.size());
  vkUnmapMemory(o.device, stagingMemory);

  VkCommandBufferAllocateInfo commandInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, o.pool,
                                          VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
  VkCommandBuffer commands;
  vkAllocateCommandBuffers(o.device, &commandInfo, &commands);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                 VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
  vkBeginCommandBuffer(commands, &begin);
  // Starting from the undefined layout lets old contents be discarded, which is fine because the
  // copy writes every pixel.
  VkImageMemoryBarrier toCopy{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
                              {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &toCopy);
  // A row length and image height of 0 mean that the buffer's rows are packed without padding.
  VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
  vkCmdCopyBufferToImage(commands, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  // The copied barrier keeps the image and its range; only the accesses and layouts change. It
  // makes the copy's writes available and leaves the image in the general layout.
  VkImageMemoryBarrier toShare = toCopy;
  toShare.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toShare.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
  toShare.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  toShare.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                       0, nullptr, 1, &toShare);
  vkEndCommandBuffer(commands);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &commands, 0, nullptr};
  vkQueueSubmit(o.queue, 1, &submit, VK_NULL_HANDLE);
  // Waiting here means the staging objects are no longer in use when freed, and the pixels are in
  // place before the descriptor is handed out.
  vkQueueWaitIdle(o.queue);
  vkFreeCommandBuffers(o.device, o.pool, 1, &commands);
  vkDestroyBuffer(o.device, staging, nullptr);
  vkFreeMemory(o.device, stagingMemory, nullptr);

  // The extension's function is fetched from the device, which works because the extension was
  // enabled when the device was created.
  auto getFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(o.device, "vkGetMemoryFdKHR"));
  VkMemoryGetFdInfoKHR fdInfo{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR, nullptr, memory,
                              VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT};
  OpaqueImage out;
  if (getFd == nullptr || getFd(o.device, &fdInfo, &out.fd) != VK_SUCCESS) {
    error = "the image's memory gave no descriptor";
    return std::nullopt;
  }
  // This is the size Vulkan asked for, which may exceed width times height times 4; an import has
  // to name the allocation's own size.
  out.allocationSize = needs.size;
  out.deviceUuid = o.uuid;
  return out;
}

}  // namespace tavrin::compositor_test
