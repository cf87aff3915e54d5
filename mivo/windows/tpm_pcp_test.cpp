#include "mivo/windows/tpm_pcp.h"

#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>

#include <filesystem>
#include <cstring>
#include <fstream>

#include "mivo/testing/keys/fake_key_storage.h"
#include "mivo/testing/swtpm/swtpm_fixture.h"

namespace mivo::windows {
namespace {

namespace fs = std::filesystem;

class TpmPcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mivo-pcp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directory(root_ + "/state");
    fs::create_directory(root_ + "/store");
    swtpm_ = testing::SwtpmFixture::start(root_ + "/state");
    if (!swtpm_) GTEST_SKIP() << "swtpm cannot start here";
  }
  void TearDown() override {
    swtpm_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  PcpAttestor attestor() const {
    return PcpAttestor(PcpAttestorOptions{
        .key_name = "mivo.installation.pcp",
        .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = swtpm_->tcti(), .store = root_ + "/store"}),
        .tbs = std::make_shared<TctiTbs>(swtpm_->tcti())});
  }

  // Puts `content` in an owner-readable NV index, in writes of 512 bytes.
  void define_nv(TPM2_HANDLE index, const Bytes& content) const {
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ASSERT_EQ(Tss2_TctiLdr_Initialize(swtpm_->tcti().c_str(), &tcti), TSS2_RC_SUCCESS);
    ESYS_CONTEXT* esys = nullptr;
    ASSERT_EQ(Esys_Initialize(&esys, tcti, nullptr), TSS2_RC_SUCCESS);
    const TPM2B_AUTH auth{};
    TPM2B_NV_PUBLIC pub{};
    pub.nvPublic.nvIndex = index;
    pub.nvPublic.nameAlg = TPM2_ALG_SHA256;
    pub.nvPublic.attributes = TPMA_NV_OWNERWRITE | TPMA_NV_OWNERREAD | TPMA_NV_NO_DA;
    pub.nvPublic.dataSize = static_cast<std::uint16_t>(content.size());
    ESYS_TR nv = ESYS_TR_NONE;
    ASSERT_EQ(Esys_NV_DefineSpace(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &auth, &pub,
                                  &nv),
              TSS2_RC_SUCCESS);
    for (std::size_t offset = 0; offset < content.size(); offset += 512) {
      TPM2B_MAX_NV_BUFFER data{};
      data.size = static_cast<std::uint16_t>(std::min<std::size_t>(512, content.size() - offset));
      std::memcpy(data.buffer, content.data() + offset, data.size);
      ASSERT_EQ(Esys_NV_Write(esys, ESYS_TR_RH_OWNER, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &data,
                              static_cast<std::uint16_t>(offset)),
                TSS2_RC_SUCCESS);
    }
    Esys_Finalize(&esys);
    Tss2_TctiLdr_Finalize(&tcti);
  }

  void write_file(const std::string& path, const Bytes& content) const {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
  }

  std::string root_;
  std::unique_ptr<testing::SwtpmFixture> swtpm_;
};

TEST_F(TpmPcpTest, VersionAndManufacturer) {
  EXPECT_EQ(*attestor().tpm_version(), TpmPresence::tpm20);
  EXPECT_EQ(attestor().manufacturer_id(), std::optional<std::uint32_t>(0x49424D00));  // "IBM"
}

TEST_F(TpmPcpTest, EkPublicIsTheStandardRsaEk) {
  Checked<Bytes, TpmStatus> ek = attestor().ek_public();
  ASSERT_TRUE(ek.ok());
  TPM2B_PUBLIC pub{};
  std::size_t offset = 0;
  ASSERT_EQ(Tss2_MU_TPM2B_PUBLIC_Unmarshal(ek->data(), ek->size(), &offset, &pub), TSS2_RC_SUCCESS);
  EXPECT_EQ(offset, ek->size());
  EXPECT_EQ(pub.publicArea.type, TPM2_ALG_RSA);
  EXPECT_EQ(pub.publicArea.parameters.rsaDetail.keyBits, 2048);
  EXPECT_EQ(pub.publicArea.unique.rsa.size, 256);
  EXPECT_EQ(*attestor().ek_public(), *ek);  // the same key each time
}

TEST_F(TpmPcpTest, EkCertificatesFromNvAndTheStoreDeduplicated) {
  Bytes nv_cert(1500);
  for (std::size_t i = 0; i < nv_cert.size(); ++i) nv_cert[i] = static_cast<std::uint8_t>(i * 7);
  define_nv(0x01C00002, nv_cert);
  write_file(root_ + "/store/EKCERT", nv_cert);  // a file copy of the NV certificate
  fs::create_directory(root_ + "/store/INTERMEDIATE_CA_EKCERT");
  write_file(root_ + "/store/INTERMEDIATE_CA_EKCERT/b", Bytes(40, 0xB));
  write_file(root_ + "/store/INTERMEDIATE_CA_EKCERT/a", Bytes(30, 0xA));
  const std::vector<Bytes> got = attestor().ek_certificates();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], nv_cert);
  EXPECT_EQ(got[1], Bytes(30, 0xA));
  EXPECT_EQ(got[2], Bytes(40, 0xB));
}

TEST(TpmPcp, NoTpmGivesNoFactsAndNoCertificates) {
  const PcpAttestor attestor(PcpAttestorOptions{
      .key_name = "mivo.installation.pcp",
      .pcp = std::make_shared<TpmPcp>(TpmPcpOptions{.tcti = "swtpm:host=127.0.0.1,port=1"}),
      .tbs = std::make_shared<TctiTbs>("swtpm:host=127.0.0.1,port=1")});
  EXPECT_EQ(*attestor.tpm_version(), TpmPresence::none);
  EXPECT_EQ(attestor.manufacturer_id(), std::nullopt);
  EXPECT_TRUE(attestor.ek_certificates().empty());
  EXPECT_FALSE(attestor.ek_public().ok());
}

}  // namespace
}  // namespace mivo::windows
