// Program settings fixed at build time with a default, overridable at run time by the environment
// (BRAMBLECREST_<KEY> in upper case) and, in tests, by setConfigOverride. Base addresses of every
// outside service live here, never as literals in code.
#pragma once

#include <QString>
#include <QStringList>

namespace bc {

namespace cfg {
inline constexpr const char *cloudUrl = "cloud_url";             // cloud project origin, e.g. https://x.example
inline constexpr const char *cloudAnonKey = "cloud_anon_key";    // cloud public key
inline constexpr const char *anthropicUrl = "anthropic_url";     // AI messages API origin
inline constexpr const char *updateUrl = "update_url";           // update manifest address
inline constexpr const char *updatePubkey = "update_pubkey";     // minisign public key (Base64 of the two-line file)
inline constexpr const char *productOrigin = "product_origin";   // the product's web origin
inline constexpr const char *ncbiUrl = "ncbi_url";               // NCBI E-utilities origin
inline constexpr const char *crossrefUrl = "crossref_url";       // Crossref works API origin
inline constexpr const char *geminiUrl = "gemini_url";           // Generative Language API origin
inline constexpr const char *crashReportUrl = "crash_report_url";// crash-report ingest origin (empty: the DSN's host)
inline constexpr const char *doiResolverUrl = "doi_resolver_url";// DOI resolver origin
inline constexpr const char *pubmedSiteUrl = "pubmed_site_url";  // PubMed article pages origin
inline constexpr const char *pmcSiteUrl = "pmc_site_url";        // PubMed Central article pages base
inline constexpr const char *dataDir = "data_dir";               // app data folder (empty: the platform's)
inline constexpr const char *instanceName = "instance_name";     // single-instance socket name
inline constexpr const char *analyticsKey = "analytics_key";     // analytics project key (empty: off)
inline constexpr const char *crashReportDsn = "crash_report_dsn"; // crash-report DSN (empty: off)
inline constexpr const char *developmentBuild = "development_build"; // "1" in a development build
inline constexpr const char *telemetryInDevelopment = "telemetry_in_development"; // "1": report from a development build
inline constexpr const char *cmsUrl = "cms_url";                 // CMS web site origin (fee-schedule search)
inline constexpr const char *videoOrigins = "video_origins";     // origins a video window may show, comma-separated
inline constexpr const char *videoResourceOrigins = "video_resource_origins"; // origins a video page may load from ("https://*.host": its subdomains)
inline constexpr const char *openEvidenceUrl = "open_evidence_url"; // Open Evidence web app (given the query as oe_q)
inline constexpr const char *aiStudioKeyUrl = "ai_studio_key_url"; // Google AI Studio's API-key page
inline constexpr const char *helpGuideUrl = "help_guide_url"; // the walkthrough page of the product's web site
inline constexpr const char *anthropicKeysUrl = "anthropic_keys_url"; // the Anthropic console's API-key page
inline constexpr const char *accountPageUrl = "account_page_url"; // the account page of the product's web site
inline constexpr const char *faviconUrl = "favicon_url";         // favicon service (asked with domain and sz; empty: no icons)
inline constexpr const char *faviconImageOrigins = "favicon_image_origins"; // origins the favicon service redirects its pictures to
} // namespace cfg

QString config(const char *key);
void setConfigOverride(const char *key, const QString &value);
void clearConfigOverrides();

// The application's local data folder (created on first use). Every file the program writes lives below it.
QString appDataDir();

// Product identity.
inline constexpr const char *kProductName = "Bramblecrest";
inline constexpr const char *kProductVersion = "1.0.83";
inline constexpr const char *kProductDescription = "Bramblecrest - Orthopedic Surgical Knowledge System";
inline constexpr const char *kProductShortName = "bramblecrest";
inline constexpr const char *kDeepLinkScheme = "bramblecrest";

} // namespace bc
