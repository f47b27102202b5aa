<?xml version="1.0" encoding="UTF-8"?>
<!-- OpenVPN client configuration for one server: applied by the privileged helper to
     <config><ips><ip address="..."/></ips><technology identifier="openvpn_tcp|openvpn_udp"/></config>.
     The service's own templates replace this one on the first refresh. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="text" encoding="UTF-8"/>
<xsl:template match="/">
<xsl:variable name="tcp" select="/config/technology/@identifier = 'openvpn_tcp'"/>
<xsl:text>client
dev tun
proto </xsl:text>
<xsl:choose><xsl:when test="$tcp">tcp-client</xsl:when><xsl:otherwise>udp</xsl:otherwise></xsl:choose>
<xsl:text>
remote </xsl:text>
<xsl:value-of select="/config/ips/ip/@address"/>
<xsl:text> </xsl:text>
<xsl:choose><xsl:when test="$tcp">443</xsl:when><xsl:otherwise>1194</xsl:otherwise></xsl:choose>
<xsl:text>
resolv-retry infinite
nobind
persist-key
persist-tun
remote-cert-tls server
auth-user-pass
auth SHA512
ping 15
ping-restart 0
reneg-sec 0
verb 3
</xsl:text>
</xsl:template>
</xsl:stylesheet>
