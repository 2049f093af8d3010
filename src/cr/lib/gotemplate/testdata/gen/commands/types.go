// Package commands holds the records of the fixture corpus; the C++ test
// declares the same records with the same type names.
package commands

type SecurityStatus struct {
	Status         string
	IssueCount     int
	ExemptionCount int
}

type ImageListItem struct {
	Repository     string
	Tag            string
	Digest         string
	Created        int64
	Size           int64
	Namespace      string
	SecurityStatus SecurityStatus
}

type Config struct {
	Hostname     string
	Env          []string
	Cmd          []string
	Labels       map[string]string
	ExposedPorts map[string]struct{}
	StopTimeout  *int
}

type ImageInspection struct {
	ID              string
	Os              string
	Size            int64
	Config          *Config
	ContainerConfig *Config
	Layers          []string
}

type TokenListType struct {
	ID          string
	Expiry      int64
	ReadOnly    bool
	Description string
}
